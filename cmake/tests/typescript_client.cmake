# The TypeScript client: `npm test` generates the types from schema/, compiles, and runs the client's tests against
# the treemon built here (including packing the client and the platform packages, x64 with this binary and arm64 with
# the static-aarch64 preset's where it is built, and installing them into an empty project). The CommonJS host runs
# on Debian's Node.js 18 too where clients/typescript/scripts/debian-node18.sh has unpacked it into build/node18.
add_test(NAME typescript_client COMMAND npm test WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/clients/typescript)
set_tests_properties(typescript_client PROPERTIES
  ENVIRONMENT "TREEMON_BINARY=$<TARGET_FILE:treemon>;TREEMON_AARCH64_BINARY=${CMAKE_SOURCE_DIR}/build/static-aarch64/treemon;TREEMON_NODE18=${CMAKE_SOURCE_DIR}/build/node18/node"
  TIMEOUT 300)
