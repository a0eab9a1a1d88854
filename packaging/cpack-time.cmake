# Read by cpack before it makes the package: every file in the package gets
# the time of the commit being packaged, so packing the same commit twice
# gives the same bytes. A SOURCE_DATE_EPOCH that the caller set wins.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git log -1 --format=%ct
    WORKING_DIRECTORY "${CPACK_LUMORA_SOURCE_DIR}" OUTPUT_VARIABLE _time ERROR_QUIET RESULT_VARIABLE _rc
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(_rc EQUAL 0 AND _time MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${_time}")
  endif()
endif()
