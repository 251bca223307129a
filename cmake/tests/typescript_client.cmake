# The TypeScript client: `npm test` generates the types from schema/, compiles, and runs the client's tests against
# the treemon built here (including packing the client with this binary and installing it into an empty project).
add_test(NAME typescript_client COMMAND npm test WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/clients/typescript)
set_tests_properties(typescript_client PROPERTIES
  ENVIRONMENT "TREEMON_BINARY=$<TARGET_FILE:treemon>"
  TIMEOUT 300)
