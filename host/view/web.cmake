# The browser backend's web server and the page it serves (host/view/web/),
# built into the host as byte arrays.
pkg_check_modules(WEB_MHD REQUIRED IMPORTED_TARGET libmicrohttpd)

set(web_dir ${CMAKE_CURRENT_LIST_DIR}/web)
file(GLOB web_files CONFIGURE_DEPENDS RELATIVE ${web_dir}
  ${web_dir}/*.html ${web_dir}/*.css ${web_dir}/*.js ${web_dir}/*.svg)
list(SORT web_files)
set(web_paths ${web_files})
list(TRANSFORM web_paths PREPEND ${web_dir}/)
set(web_assets_cpp ${CMAKE_BINARY_DIR}/host/view/web_assets.cpp)
add_custom_command(
  OUTPUT ${web_assets_cpp}
  COMMAND ${CMAKE_COMMAND} -DDIR=${web_dir} "-DFILES=${web_files}" -DOUTPUT=${web_assets_cpp}
          -P ${CMAKE_CURRENT_LIST_DIR}/embed_assets.cmake
  DEPENDS ${web_paths} ${CMAKE_CURRENT_LIST_DIR}/embed_assets.cmake
  COMMENT "Embedding the browser page"
  VERBATIM)

add_library(zephyn_web STATIC ${CMAKE_CURRENT_LIST_DIR}/web_server.cpp ${web_assets_cpp})
target_include_directories(zephyn_web PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(zephyn_web PRIVATE -Wall -Wextra)
set_target_properties(zephyn_web PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(zephyn_web PUBLIC PkgConfig::WEB_MHD)
