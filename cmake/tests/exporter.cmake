# treemon-exporter: its totals on passes written by hand, then the tool itself scraped by Debian's Prometheus (the
# test skips, saying why, where prometheus is not installed), and its code, tests and bench under Debian's mypy at its
# strictest. The tool runs on the system interpreter, which has Debian's prometheus_client, as installed it would.
set(TREEMON_EXPORTER_TESTS ${CMAKE_SOURCE_DIR}/tests/tools)
add_test(NAME exporter_counts COMMAND /usr/bin/python3 ${TREEMON_EXPORTER_TESTS}/exporter_counts_test.py)
add_test(NAME exporter_prometheus COMMAND /usr/bin/python3 ${TREEMON_EXPORTER_TESTS}/exporter_test.py
         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(exporter_prometheus PROPERTIES ENVIRONMENT
                      "TREEMON_BINARY=$<TARGET_FILE:treemon>;TREEMON_BUILD_DIR=${CMAKE_BINARY_DIR}" TIMEOUT 180)
add_test(NAME exporter_types
         COMMAND /usr/bin/python3 -m mypy --strict --python-version 3.9 --cache-dir ${CMAKE_BINARY_DIR}/mypy_cache
                 treemon-exporter treemon_exporter_counts.py treemon_exporter_metrics.py treemon_exporter_serve.py
                 ../tests/tools/exporter_test.py ../tests/tools/exporter_counts_test.py ../bench/exporter_cost.py
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tools)
set_tests_properties(exporter_types PROPERTIES ENVIRONMENT "MYPYPATH=${CMAKE_SOURCE_DIR}/clients/python:${CMAKE_SOURCE_DIR}/bench"
                      TIMEOUT 300)
