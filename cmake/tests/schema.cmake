# Every line treemon writes in a scripted session, and every command the session sends, checked against the JSON
# Schema in schema/. Needs Debian's python3-jsonschema, hence the system interpreter.
add_test(NAME schema_conformance COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/schema/conformance_test.py)
set_tests_properties(schema_conformance PROPERTIES ENVIRONMENT "TREEMON_BINARY=$<TARGET_FILE:treemon>" TIMEOUT 120)
