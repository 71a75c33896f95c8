# The Python binding (python/tav, pure Python over libtav.so.0) as the Debian package
# python3-tav: component "python", installed where Debian's python3 finds modules. Included
# before cmake/packaging.cmake, which adds the listed components to the packages.
set(TAV_PYTHON_DIR lib/python3/dist-packages CACHE STRING "Where the python component installs the tav package")
file(GLOB TAV_PYTHON_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/python/tav/*.py)
install(FILES ${TAV_PYTHON_SOURCES} ${CMAKE_SOURCE_DIR}/python/tav/py.typed
        DESTINATION ${TAV_PYTHON_DIR}/tav COMPONENT python)
# Debian's copyright and changelog, which every package carries.
configure_file(${CMAKE_SOURCE_DIR}/python/debian/copyright ${CMAKE_BINARY_DIR}/python/copyright COPYONLY)
# Written once the whole project is read: it names the maintainer that packaging.cmake sets.
function(tav_write_python_changelog)
  configure_file(${CMAKE_SOURCE_DIR}/python/debian/changelog.in ${CMAKE_BINARY_DIR}/python/changelog.Debian @ONLY)
endfunction()
cmake_language(DEFER CALL tav_write_python_changelog)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/python/changelog.Debian.gz
                   COMMAND gzip -9 -n -k -f ${CMAKE_BINARY_DIR}/python/changelog.Debian
                   DEPENDS ${CMAKE_BINARY_DIR}/python/changelog.Debian)
add_custom_target(tav_python_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/python/changelog.Debian.gz)
install(FILES ${CMAKE_BINARY_DIR}/python/copyright ${CMAKE_BINARY_DIR}/python/changelog.Debian.gz
        DESTINATION share/doc/python3-tav COMPONENT python)

list(APPEND CPACK_COMPONENTS_ALL python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-tav)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any")
set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)
set(CPACK_COMPONENT_PYTHON_DISPLAY_NAME python3-tav)
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "Python binding of libtav
Units and scripts written in Python use the tav package to reach the velnor
agent-core service through libtav: connect, obtain and verify access tokens,
send authorised HTTP requests, register the agent and edit the service's
configuration, also from asyncio code.")
