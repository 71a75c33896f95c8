# The Python binding (python/tav, pure Python over libtav.so.0) as the Debian package
# python3-tav: component "python", installed where Debian's python3 finds modules.
# cmake/packaging.cmake, included after this file, gives it its copyright and changelog.
set(TAV_PYTHON_DIR lib/python3/dist-packages CACHE STRING "Where the python component installs the tav package")
file(GLOB TAV_PYTHON_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/python/tav/*.py)
install(FILES ${TAV_PYTHON_SOURCES} ${CMAKE_SOURCE_DIR}/python/tav/py.typed
        DESTINATION ${TAV_PYTHON_DIR}/tav COMPONENT python)

list(APPEND TAV_PACKAGE_COMPONENTS python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-tav)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any")
include(CPackComponent)
cpack_add_component(python DISPLAY_NAME "python3-tav" DEPENDS runtime
                    DESCRIPTION "Python binding of libtav
Units and scripts written in Python use the tav package to reach the velnor
agent-core service through libtav: connect, obtain and verify access tokens,
send authorised HTTP requests, register the agent and edit the service's
configuration, also from asyncio code.")
