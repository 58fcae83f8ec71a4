# What `cmake --install build --prefix P` puts under P, in the GNU layout:
# bin/zephyn (host/CMakeLists.txt, with the man page and the bash
# completion once the build makes them), share/zephyn/ZephynSDK.dll, which
# the program finds relative to itself, and the documentation with the
# sample plug-ins under share/doc/zephyn.
set(CMAKE_INSTALL_DOCDIR share/doc/zephyn CACHE PATH "Documentation (DOCDIR)")
include(GNUInstallDirs)
set(ZEPHYN_SDK_INSTALL_DIR ${CMAKE_INSTALL_DATADIR}/zephyn)

install(FILES ${ZEPHYN_DLL} DESTINATION ${ZEPHYN_SDK_INSTALL_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/plugins DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
