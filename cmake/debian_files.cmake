# Run by cpack after it installed the package's files into its staging
# folder: adds what a Debian package holds beside them.
foreach(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY})
  set(usr "${root}${CPACK_PACKAGING_INSTALL_PREFIX}")
  if(NOT EXISTS "${usr}/bin/zephyn")
    message(FATAL_ERROR "debian_files: no ${usr}/bin/zephyn in the staging folder")
  endif()
  # cpack stripped the symbols; the compiler's notes go as dh_strip drops them.
  execute_process(COMMAND "${CPACK_ZEPHYN_STRIP}" --remove-section=.comment --remove-section=.note
                          "${usr}/bin/zephyn" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "debian_files: strip ${usr}/bin/zephyn failed")
  endif()
  set(doc "${usr}/${CPACK_ZEPHYN_DOCDIR}")
  file(COPY_FILE "${CPACK_ZEPHYN_COPYRIGHT}" "${doc}/copyright")
  file(COPY_FILE "${CPACK_ZEPHYN_CHANGELOG}" "${doc}/changelog.Debian")
  set(compress "${doc}/changelog.Debian")
  file(GLOB pages "${usr}/${CPACK_ZEPHYN_MANDIR}/man*/*.[1-9]")
  list(APPEND compress ${pages})
  foreach(file ${compress})
    # -n: no name or time stamp, so that two builds give the same bytes
    execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "debian_files: gzip ${file} failed")
    endif()
  endforeach()
  file(MAKE_DIRECTORY "${usr}/share/lintian/overrides")
  file(COPY_FILE "${CPACK_ZEPHYN_LINTIAN_OVERRIDES}" "${usr}/share/lintian/overrides/zephyn")
  file(CHMOD "${doc}/copyright" "${usr}/share/lintian/overrides/zephyn"
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
