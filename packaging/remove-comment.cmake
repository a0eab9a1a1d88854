# Run by CPack on the staged files before it makes the packages: takes the
# compilers' version notes (.comment) out of the program and its web process
# extension, as Debian's own packaging tools do; they serve nobody at run time.
file(GLOB_RECURSE _programs "${CPACK_TEMPORARY_DIRECTORY}/*/bin/*" "${CPACK_TEMPORARY_DIRECTORY}/*/lib/lumora-shell/*.so")
foreach(_program IN LISTS _programs)
  execute_process(COMMAND objcopy --remove-section=.comment "${_program}" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "objcopy could not remove .comment from ${_program}")
  endif()
endforeach()
