# The programs as `cmake --install` lays them out (cmake -P, with fdi_build
# and fdi_prefix set): both in <prefix>/bin, and the installed program runs
# its suite against the stand-in installed beside it.

file(REMOVE_RECURSE "${fdi_prefix}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${fdi_build}" --prefix "${fdi_prefix}"
                OUTPUT_VARIABLE installed ERROR_VARIABLE installed RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}):\n${installed}")
endif()
foreach(program file_drop_integration file_drop_runs)
  if(NOT EXISTS "${fdi_prefix}/bin/${program}")
    message(FATAL_ERROR "${program} is not in ${fdi_prefix}/bin:\n${installed}")
  endif()
endforeach()

execute_process(COMMAND "${fdi_prefix}/bin/file_drop_integration"
                OUTPUT_VARIABLE ran ERROR_VARIABLE ran RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT ran MATCHES "\ntest result: ok\\. 5 passed; 0 failed; 4 ignored;")
  message(FATAL_ERROR "the installed program's suite did not pass (${status}):\n${ran}")
endif()
execute_process(COMMAND "${fdi_prefix}/bin/file_drop_runs" --help
                OUTPUT_VARIABLE help ERROR_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the installed file_drop_runs --help failed (${status}):\n${help}")
endif()
file(REMOVE_RECURSE "${fdi_prefix}")
