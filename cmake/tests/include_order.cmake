# Quoted includes keep the folders' one-way order and reach other folders only through their chief headers.
add_test(NAME include_order COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/check_include_order.py ${CMAKE_SOURCE_DIR})
set_tests_properties(include_order PROPERTIES TIMEOUT 60)
