# Tests of the PE reader on images built in memory.
add_executable(pe_image_test ${CMAKE_CURRENT_LIST_DIR}/pe_image_test.cpp)
target_compile_options(pe_image_test PRIVATE -Wall -Wextra)
target_link_libraries(pe_image_test PRIVATE zephyn_pe GTest::gtest_main)
gtest_discover_tests(pe_image_test)
