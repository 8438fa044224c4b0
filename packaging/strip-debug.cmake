# Run by cpack between staging and packaging: takes the debug sections out of the staged binary.
file(GLOB_RECURSE binaries "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/orvantserver")
foreach(binary ${binaries})
  execute_process(COMMAND strip --strip-debug "${binary}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
