# `cpack -G DEB` (from the build folder) makes the Debian package of what
# `cmake --install` installs, under /usr. dpkg-shlibdeps finds the
# libraries the program links; those it loads with dlopen on first use
# (ZEPHYN_LOADED_LIBRARIES, from host/CMakeLists.txt) are declared here by
# the package that holds each on this machine.
set(CPACK_PACKAGE_NAME zephyn)
set(CPACK_PACKAGE_VENDOR "Zephyn")
set(CPACK_PACKAGE_CONTACT "Zephyn SDK maintainers <sdk@zephyn.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SDK support toolkit of the Zephyn application, with its reference host")
# Lines of at most 80 characters, as Debian's control files want them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "ZephynSDK.dll is the SDK support toolkit of the Zephyn desktop application:"
  "one 64-bit Windows library carrying the toolkit's Lua 5.1 script modules as"
  "precompiled chunks, its status icons, a version block and a native bridge."
  "."
  "The package also holds zephyn, the reference host that loads the toolkit out"
  "of the library and runs scripts, spec files and sample plug-ins on it, serves"
  "the Plug-in Manager as a web page on the loopback address, inspects toolkit"
  "libraries, writes new plug-ins and publishes the kill switch's answers.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A packaging of this version (7.0.1-1), with its own changelog.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
# The program without its symbols; the library, installed as a file, as built.
set(CPACK_STRIP_FILES ON)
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

# What only the package holds (cmake/debian_files.cmake adds them to what
# cpack installed): the copyright file in Debian's machine-readable format,
# with the copyright of the library's version block, the changelog, and the
# man page compressed, and lintian's overrides.
file(READ ${CMAKE_SOURCE_DIR}/toolkit/ZephynSDK.rc.in rc_text)
string(REGEX MATCH "\"LegalCopyright\", \"Copyright \\(C\\) ([^\"]*) All rights reserved\\.\"" _ "${rc_text}")
set(ZEPHYN_COPYRIGHT "${CMAKE_MATCH_1}")
if(ZEPHYN_COPYRIGHT STREQUAL "")
  message(FATAL_ERROR "no LegalCopyright in toolkit/ZephynSDK.rc.in for the package's copyright file")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/copyright.in ${CMAKE_BINARY_DIR}/debian/copyright @ONLY)
file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/debian/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^zephyn \\(${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog begins with '${changelog_head}', "
    "not an entry for ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
endif()
set(CPACK_ZEPHYN_COPYRIGHT ${CMAKE_BINARY_DIR}/debian/copyright)
set(CPACK_ZEPHYN_CHANGELOG ${CMAKE_SOURCE_DIR}/cmake/debian/changelog)
set(CPACK_ZEPHYN_LINTIAN_OVERRIDES ${CMAKE_SOURCE_DIR}/cmake/debian/lintian-overrides)
set(CPACK_ZEPHYN_DOCDIR ${CMAKE_INSTALL_DOCDIR})
set(CPACK_ZEPHYN_STRIP ${CMAKE_STRIP})
set(CPACK_ZEPHYN_MANDIR ${CMAKE_INSTALL_MANDIR})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/debian_files.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/hardening.cmake)
include(CPack)
