# Checks of the built ZephynSDK.dll as a file. The library is passed in
# ZEPHYN_DLL; the test reads it, so it needs no Windows to run.
if(NOT TARGET PkgConfig::LUA51)
  pkg_check_modules(LUA51 REQUIRED IMPORTED_TARGET lua5.1)
endif()
if(NOT DEFINED ZEPHYN_DLL)
  set(ZEPHYN_DLL ${CMAKE_BINARY_DIR}/windows/bin/ZephynSDK.dll)
endif()

add_executable(package_test ${CMAKE_CURRENT_LIST_DIR}/package_test.cpp)
# The exported modules are those the manifest's source names.
get_filename_component(zephyn_info_lua ${CMAKE_CURRENT_LIST_DIR}/../../toolkit/Info.lua ABSOLUTE)
target_compile_definitions(package_test PRIVATE ZEPHYN_INFO_LUA="${zephyn_info_lua}")
target_link_libraries(package_test PRIVATE zephyn_pe GTest::gtest PkgConfig::LUA51)
gtest_discover_tests(package_test PROPERTIES ENVIRONMENT "ZEPHYN_DLL=${ZEPHYN_DLL}")
