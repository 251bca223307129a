# treemon-top, treemon-run, their modules and the repository's own scripts under Debian's mypy at its strictest, for the oldest Python the tools
# promise. Each script is checked on its own: both are __main__ to mypy.
set(TREEMON_TOOLS_MYPY /usr/bin/python3 -m mypy --strict --python-version 3.9 --cache-dir ${CMAKE_BINARY_DIR}/mypy_cache)
file(GLOB TREEMON_TOOLS_MODULES RELATIVE ${CMAKE_SOURCE_DIR}/tools CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/treemon_*.py)
string(REPLACE ";" " " TREEMON_TOOLS_MODULES "${TREEMON_TOOLS_MODULES}")
add_test(NAME tools_types
         COMMAND ${CMAKE_COMMAND} -E env MYPYPATH=${CMAKE_SOURCE_DIR}/clients/python
                 /bin/sh -c "$0 \"$@\" treemon-run && $0 \"$@\" treemon-top && $0 \"$@\" ${TREEMON_TOOLS_MODULES} demo_host.py generate_host_schema.py check_include_order.py generate_printable_table.py"
                 ${TREEMON_TOOLS_MYPY}
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tools)
set_tests_properties(tools_types PROPERTIES TIMEOUT 300)
