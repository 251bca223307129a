# treemon-top and treemon-run, treemon --help/--version, the installed layout and the Debian package. The tools
# run on the system interpreter, as installed they would.
set(TREEMON_TOOLS_TESTS ${CMAKE_SOURCE_DIR}/tests/tools)
# TREEMON_CXX_RUNTIME says whether treemon carries its C++ runtime ("linked-in") or loads it ("shared", the sanitizer
# builds), which the package's dependencies follow.
set(TREEMON_TOOLS_ENVIRONMENT "TREEMON_BINARY=$<TARGET_FILE:treemon>" "TREEMON_BUILD_DIR=${CMAKE_BINARY_DIR}"
                              "TREEMON_CXX_RUNTIME=${TREEMON_CXX_RUNTIME}")

add_test(NAME tools_views COMMAND /usr/bin/python3 ${TREEMON_TOOLS_TESTS}/views_test.py)
add_test(NAME tools_run_views COMMAND /usr/bin/python3 ${TREEMON_TOOLS_TESTS}/run_report_test.py)
add_test(NAME tools_support COMMAND /usr/bin/python3 ${TREEMON_TOOLS_TESTS}/support_test.py)
add_test(NAME tools_command_line COMMAND /usr/bin/python3 ${TREEMON_TOOLS_TESTS}/command_line_test.py)
add_test(NAME tools_top_terminal COMMAND /usr/bin/python3 ${TREEMON_TOOLS_TESTS}/top_tmux_test.py)
add_test(NAME tools_run_report COMMAND /usr/bin/python3 ${TREEMON_TOOLS_TESTS}/run_test.py
         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
add_test(NAME tools_build_accounting COMMAND /usr/bin/python3 ${TREEMON_TOOLS_TESTS}/build_accounting_test.py)
add_test(NAME tools_install COMMAND /usr/bin/python3 ${TREEMON_TOOLS_TESTS}/packaging_test.py InstallTest)
add_test(NAME tools_binary_preset COMMAND /usr/bin/python3 ${TREEMON_TOOLS_TESTS}/packaging_test.py BinaryPresetTest)
add_test(NAME tools_deb COMMAND /usr/bin/python3 ${TREEMON_TOOLS_TESTS}/packaging_test.py DebTest)
set(TREEMON_TOOLS_TEST_NAMES tools_views tools_run_views tools_support tools_command_line tools_top_terminal
                             tools_run_report tools_build_accounting tools_install tools_binary_preset tools_deb)

set_tests_properties(${TREEMON_TOOLS_TEST_NAMES} PROPERTIES ENVIRONMENT "${TREEMON_TOOLS_ENVIRONMENT}" TIMEOUT 300)
# The busy child of the terminal test should have a CPU to itself, not share it with another test's workload; the
# run tests compare CPU time the samples saw with the kernel's account, which a starved treemon would skew.
set_tests_properties(tools_top_terminal tools_run_report tools_build_accounting PROPERTIES RUN_SERIAL TRUE)
