# As the init of a private pid namespace treemon reaps the orphans handed to it and ends on SIGTERM, SIGINT and
# SIGHUP; outside one SIGTERM keeps its default action (skipped where unprivileged pid namespaces are refused).
add_test(NAME namespace_init COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/e2e/namespace_init_test.py)
set_tests_properties(namespace_init PROPERTIES ENVIRONMENT "TREEMON_BINARY=$<TARGET_FILE:treemon>" TIMEOUT 120)
