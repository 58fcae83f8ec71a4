# `cpack -G DEB` (from the build folder) makes the Debian package of what
# `cmake --install` installs, under /usr. dpkg-shlibdeps finds the
# libraries the program links; those it loads with dlopen on first use
# (ZEPHYN_LOADED_LIBRARIES, from host/CMakeLists.txt) are declared here by
# the package that holds each on this machine.
set(CPACK_PACKAGE_NAME zephyn)
set(CPACK_PACKAGE_VENDOR "Zephyn")
set(CPACK_PACKAGE_CONTACT "Zephyn SDK maintainers <sdk@zephyn.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Zephyn SDK toolkit and its reference host")
set(CPACK_PACKAGE_DESCRIPTION "ZephynSDK.dll, the SDK support toolkit of the Zephyn desktop application, \
and zephyn, the reference host that runs its scripts, sample plug-ins and tests and serves the \
Plug-in Manager as a web page.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(loaded_packages "")
find_program(DPKG_QUERY dpkg-query)
foreach(library ${ZEPHYN_LOADED_LIBRARIES})
  set(owner "")
  if(DPKG_QUERY)
    execute_process(COMMAND ${DPKG_QUERY} -S "*/${library}" OUTPUT_VARIABLE owner ERROR_QUIET)
    string(REGEX MATCH "^[^:,]+" owner "${owner}")
  endif()
  if(owner STREQUAL "")
    message(WARNING "no Debian package holds ${library}; the package will not declare it")
  else()
    list(APPEND loaded_packages ${owner})
  endif()
endforeach()
# The page's backend requires Lua's cjson module when the page first starts.
list(APPEND loaded_packages lua-cjson)
list(REMOVE_DUPLICATES loaded_packages)
string(REPLACE ";" ", " CPACK_DEBIAN_PACKAGE_DEPENDS "${loaded_packages}")
# wine runs the Command Line sample's cmd on the default platform,
# xdg-utils opens folders and addresses on the desktop, lua-luassert is
# what `zephyn test` asserts with, ca-certificates what the HTTP client
# trusts for the service-status endpoint.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "wine, xdg-utils, ca-certificates, lua-luassert")
include(CPack)
