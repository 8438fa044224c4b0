# Run by cpack between staging and packaging: takes the debug sections out of the staged binary
# and adds the package's lintian overrides, each with its reason.
file(GLOB_RECURSE binaries "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/orvantserver")
foreach(binary ${binaries})
  execute_process(COMMAND strip --strip-debug "${binary}" COMMAND_ERROR_IS_FATAL ANY)
  get_filename_component(prefix "${binary}" DIRECTORY)
  get_filename_component(prefix "${prefix}" DIRECTORY)
  # Not file(INSTALL), which would put the file under DESTDIR, where cpack has staged nothing.
  file(MAKE_DIRECTORY "${prefix}/share/lintian/overrides")
  file(COPY_FILE "${CMAKE_CURRENT_LIST_DIR}/lintian-overrides" "${prefix}/share/lintian/overrides/orvantserver")
endforeach()
