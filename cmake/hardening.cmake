# The hardening flags Debian builds its packages with, from dpkg-buildflags
# (all of its hardening features), for the program that ships: zephyn and
# the host library it is linked from. Debugging and optimisation flags are
# left to the build type; a debug build takes none of them, as
# _FORTIFY_SOURCE needs optimisation.
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(DPKG_BUILDFLAGS AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(hardening_compile "")
  set(hardening_link "")
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              ${DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags EXCLUDE REGEX "^-g|^-O|^-ffile-prefix-map=")
    if(kind STREQUAL "LDFLAGS")
      list(APPEND hardening_link ${flags})
    else()
      list(APPEND hardening_compile ${flags})
    endif()
  endforeach()
  foreach(target zephyn_host zephyn)
    if(TARGET ${target})
      target_compile_options(${target} PRIVATE ${hardening_compile})
      target_link_options(${target} PRIVATE ${hardening_link})
    endif()
  endforeach()
endif()
