# Debian packages from the install rules: "cpack -G DEB" in a build directory writes one
# package for each install component:
#   runtime      libtav0     the shared library (with its shlibs file and ldconfig trigger)
#   tools        tav-tools   the tav command, tav(1) and its shell completions
#   development  libtav-dev  header, .so link, pkg-config file, CMake package, libtav(3)
# tav-tools and libtav-dev depend on the libtav0 of the same version, so a program that links
# the library does not pull in the command.
#
# Another package is another component. Its own cmake file, included from the top
# CMakeLists.txt before this one, appends the component to TAV_PACKAGE_COMPONENTS, sets
# CPACK_DEBIAN_<COMPONENT>_PACKAGE_NAME (and _SECTION, _ARCHITECTURE, ... as it needs),
# describes it with cpack_add_component() after include(CPackComponent), and installs its
# files with that COMPONENT. This file gives every package the copyright file and the
# changelog that Debian asks of it.
set(TAV_PACKAGE_CONTACT "libtav maintainers <maintainers@libtav.example>"
    CACHE STRING "Maintainer named in the packages: a real address for packages passed on")
# Build trees configured before kept a default on localhost, which Debian refuses.
if(TAV_PACKAGE_CONTACT STREQUAL "libtav maintainers <libtav@localhost>")
  set_property(CACHE TAV_PACKAGE_CONTACT PROPERTY VALUE "libtav maintainers <maintainers@libtav.example>")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME libtav)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TAV_PACKAGE_CONTACT})
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime tools development ${TAV_PACKAGE_COMPONENTS})

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The packaging lives in the project's own tree, so the packages are native: their version is
# the project's, without a Debian revision.
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps finds the packages of the libraries each binary links. Programs of the other
# packages link libtav.so.0, which is staged in the runtime component's directory; the path
# is relative to the package's own staging directory beside it, where dpkg-shlibdeps runs.
# Their dependency on libtav0 comes from the component's DEPENDS.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ../runtime${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# A program built against this version runs with any later one of the same SONAME.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libtav${TAV_SOVERSION})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME tav-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libtav-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)

# dpkg's ldconfig trigger refreshes the linker's cache once per dpkg run. cpack would write
# maintainer scripts that run ldconfig themselves; naming a postinst and a postrm here keeps
# it from writing them, and none are shipped since no such files exist (cpack warns of that).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/cmake/debian/triggers
                                               ${CMAKE_BINARY_DIR}/debian/none/postinst
                                               ${CMAKE_BINARY_DIR}/debian/none/postrm)

include(CPack)
# The first line of a description is the package's one-line summary.
cpack_add_component(runtime DISPLAY_NAME "libtav${TAV_SOVERSION}"
                    DESCRIPTION "client library for units beside the velnor agent-core service
Units running beside the velnor agent-core service use this library to connect,
obtain and verify access tokens, send authorised HTTP requests, register the
agent and edit the service's configuration. This package holds the shared
library.")
cpack_add_component(tools DISPLAY_NAME "tav-tools" DEPENDS runtime
                    DESCRIPTION "command for the velnor agent-core service and libtav
The tav command does every operation of libtav from a shell: it checks a setup,
obtains and verifies tokens, sends requests, registers the agent and edits the
service's configuration. This package holds the command, its man page and its
bash and zsh completions.")
cpack_add_component(development DISPLAY_NAME "libtav-dev" DEPENDS runtime
                    DESCRIPTION "development files of libtav
The C header, the linker name of the library, the pkg-config file, the CMake
package and the libtav(3) man page.")

# Every package carries its copyright file and a changelog under share/doc/<package>. They
# are Debian's, so a plain "cmake --install" leaves them out (EXCLUDE_FROM_ALL); cpack installs
# each component by name and gets them.
# The dates honour SOURCE_DATE_EPOCH.
string(TIMESTAMP TAV_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP TAV_COPYRIGHT_YEAR "%Y" UTC)
set(TAV_PACKAGE_DOCS ${CMAKE_BINARY_DIR}/debian)
configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/copyright.in ${TAV_PACKAGE_DOCS}/copyright @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/changelog.in ${TAV_PACKAGE_DOCS}/changelog @ONLY)
# -n keeps the time stamp out of the archive, as Debian asks.
execute_process(COMMAND gzip -9nc ${TAV_PACKAGE_DOCS}/changelog OUTPUT_FILE ${TAV_PACKAGE_DOCS}/changelog.gz
                COMMAND_ERROR_IS_FATAL ANY)
foreach(component ${CPACK_COMPONENTS_ALL})
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  if(NOT package)
    message(FATAL_ERROR "package component ${component} needs CPACK_DEBIAN_${upper}_PACKAGE_NAME")
  endif()
  install(FILES ${TAV_PACKAGE_DOCS}/copyright ${TAV_PACKAGE_DOCS}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
