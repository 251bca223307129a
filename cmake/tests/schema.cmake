# Every line treemon writes in a scripted session, and every command the session sends, checked against the JSON
# Schema in schema/ by two validators: Debian's python3-jsonschema (hence the system interpreter) and ajv in strict
# mode, from the TypeScript client's development tools, which must also compile every schema without a warning.
add_test(NAME schema_conformance COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/schema/conformance_test.py)
set_tests_properties(schema_conformance PROPERTIES ENVIRONMENT "TREEMON_BINARY=$<TARGET_FILE:treemon>" TIMEOUT 600)
