# Debian packages from the install rules: "cpack -G DEB" in a build directory writes
# libtav0 (runtime component) and libtav-dev (development component, depending on the
# libtav0 of the same version).
set(TAV_PACKAGE_CONTACT "libtav maintainers <libtav@localhost>" CACHE STRING "Maintainer named in the packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME libtav)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TAV_PACKAGE_CONTACT})
set(CPACK_STRIP_FILES ON)
list(APPEND CPACK_COMPONENTS_ALL runtime development)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps finds the libcurl, OpenSSL and yaml-cpp packages the library links;
# the shlibs file and the ldconfig run after installing are what Debian expects of a
# shared library.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# A program built against this version runs with any later one of the same SONAME.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libtav${TAV_SOVERSION})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libtav-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)

include(CPack)
# The first line of a description is the package's one-line summary.
cpack_add_component(runtime DISPLAY_NAME "libtav${TAV_SOVERSION}"
                    DESCRIPTION "client library for units beside the velnor agent-core service
Units running beside the velnor agent-core service use this library to connect,
obtain and verify access tokens, send authorised HTTP requests, register the
agent and edit the service's configuration. This package holds the shared
library and its commands.")
cpack_add_component(development DISPLAY_NAME "libtav-dev" DEPENDS runtime
                    DESCRIPTION "development files of libtav
The C header, the linker name of the library, the pkg-config file, the CMake
package and the libtav(3) man page.")
