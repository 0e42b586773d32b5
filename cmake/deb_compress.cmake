# deb_compress.cmake: run by cpack once the files of a Debian package are
# staged: compresses the manual pages and the changelog as Debian's policy
# wants (gzip -9n: the highest level, no name or time stamp in the header).
file(GLOB_RECURSE staged_manuals "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/man/*.1")
file(GLOB_RECURSE staged_changelogs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/doc/*/changelog")
foreach(file IN LISTS staged_manuals staged_changelogs)
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip failed on ${file}")
  endif()
endforeach()
