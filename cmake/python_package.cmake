# The Python binding (python/tav, pure Python over libtav.so.0), installed two ways.
#
# - "cmake --install" puts the package where Debian's /usr/bin/python3 looks for the
#   prefix, lib/python3.<minor>/dist-packages (so /usr/local/lib/python3.11/dist-packages
#   for the default prefix), with a _location.py that leads the package to the libtav.so.0
#   installed beside it: no ldconfig and no LD_LIBRARY_PATH are needed.
# - cpack's component "python" is the Debian package python3-tav: the package in
#   lib/python3/dist-packages, found by every Python 3 of the system, whose library the
#   dynamic linker finds; its postinst and prerm byte-compile the modules and remove the
#   bytecode again, as Debian's Python packages do.
# Both ship a dist-info, so that importlib.metadata.version("tav") works.
# cmake/packaging.cmake, included after this file, gives the package its copyright and
# changelog.
set(TAV_PYTHON_PACKAGE_DIR lib/python3/dist-packages)
file(GLOB TAV_PYTHON_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/python/tav/*.py)
set(TAV_PYTHON_FILES ${TAV_PYTHON_SOURCES} ${CMAKE_SOURCE_DIR}/python/tav/py.typed)
set(TAV_PYTHON_DIST_INFO ${CMAKE_BINARY_DIR}/python/tav-${PROJECT_VERSION}.dist-info)
configure_file(${CMAKE_SOURCE_DIR}/cmake/python/METADATA.in ${TAV_PYTHON_DIST_INFO}/METADATA @ONLY)
file(WRITE ${TAV_PYTHON_DIST_INFO}/top_level.txt "tav\n")

install(FILES ${TAV_PYTHON_FILES} DESTINATION ${TAV_PYTHON_PACKAGE_DIR}/tav COMPONENT python EXCLUDE_FROM_ALL)
install(DIRECTORY ${TAV_PYTHON_DIST_INFO} DESTINATION ${TAV_PYTHON_PACKAGE_DIR} COMPONENT python EXCLUDE_FROM_ALL)

execute_process(COMMAND /usr/bin/python3 -c "import sys; print('%d.%d' % sys.version_info[:2])"
                OUTPUT_VARIABLE TAV_PYTHON_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE python_found
                ERROR_QUIET)
if(python_found EQUAL 0)
  set(TAV_PYTHON_DIR lib/python${TAV_PYTHON_VERSION}/dist-packages
      CACHE STRING "Where cmake --install puts the tav package, relative to the prefix")
  # Build trees configured before kept the Debian package's folder, where Debian's python3
  # does not look under /usr/local.
  if(TAV_PYTHON_DIR STREQUAL "lib/python3/dist-packages")
    set_property(CACHE TAV_PYTHON_DIR PROPERTY VALUE lib/python${TAV_PYTHON_VERSION}/dist-packages)
  endif()
  # Both paths lie under the prefix, so the relative path holds for any prefix given at
  # install time.
  file(RELATIVE_PATH TAV_PYTHON_TO_LIBDIR ${CMAKE_INSTALL_PREFIX}/${TAV_PYTHON_DIR}/tav ${CMAKE_INSTALL_FULL_LIBDIR})
  configure_file(${CMAKE_SOURCE_DIR}/cmake/python/_location.py.in ${CMAKE_BINARY_DIR}/python/site/_location.py
                 @ONLY)
  set(TAV_PYTHON_SITE_FILES ${TAV_PYTHON_FILES})
  list(FILTER TAV_PYTHON_SITE_FILES EXCLUDE REGEX "/_location\\.py$")
  install(FILES ${TAV_PYTHON_SITE_FILES} ${CMAKE_BINARY_DIR}/python/site/_location.py
          DESTINATION ${TAV_PYTHON_DIR}/tav COMPONENT python_site)
  install(DIRECTORY ${TAV_PYTHON_DIST_INFO} DESTINATION ${TAV_PYTHON_DIR} COMPONENT python_site)
else()
  message(STATUS "No /usr/bin/python3: cmake --install leaves the Python binding out")
endif()

list(APPEND TAV_PACKAGE_COMPONENTS python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-tav)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/cmake/debian/python3-tav/postinst
                                              ${CMAKE_SOURCE_DIR}/cmake/debian/python3-tav/prerm)
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPackComponent)
cpack_add_component(python DISPLAY_NAME "python3-tav" DEPENDS runtime
                    DESCRIPTION "Python binding of libtav
Units and scripts written in Python use the tav package to reach the velnor
agent-core service through libtav: connect, obtain and verify access tokens,
send authorised HTTP requests, register the agent and edit the service's
configuration, also from asyncio code.")
