# The scenarios as CTest runs them, through ctest itself (cmake -P, with
# fdi_ctest and fdi_build set): the README's examples select exactly one
# scenario and exactly the nine, every test carries the label of its kind,
# and an ignored scenario reports Skipped, not Passed.

execute_process(
  COMMAND "${fdi_ctest}" --test-dir "${fdi_build}" -N -R "^scenario:scan_emits_file_drop_event$"
  OUTPUT_VARIABLE listed RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT listed MATCHES "\nTotal Tests: 1\n")
  message(FATAL_ERROR "the README's example does not select exactly one test:\n${listed}")
endif()

execute_process(
  COMMAND "${fdi_ctest}" --test-dir "${fdi_build}" -N -L "^scenario$"
  OUTPUT_VARIABLE listed RESULT_VARIABLE status)
string(REGEX MATCHALL "Test +#[0-9]+: [^\n]*" labelled "${listed}")
list(FILTER labelled EXCLUDE REGEX ": scenario:[a-z_]+$")
if(NOT status EQUAL 0 OR NOT listed MATCHES "\nTotal Tests: 9\n" OR labelled)
  message(FATAL_ERROR "`-L scenario` does not select exactly the nine scenarios:\n${listed}")
endif()

execute_process(
  COMMAND "${fdi_ctest}" --test-dir "${fdi_build}" -N -LE "^(scenario|unit|e2e|standin)$"
  OUTPUT_VARIABLE listed RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT listed MATCHES "\nTotal Tests: 0\n")
  message(FATAL_ERROR "tests without the label of their kind:\n${listed}")
endif()

execute_process(
  COMMAND "${fdi_ctest}" --test-dir "${fdi_build}"
          -R "^scenario:(scan_emits_file_drop_event|wrapper_consume_happy_path)$"
  OUTPUT_VARIABLE ran RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ctest failed (${status}):\n${ran}")
endif()
if(NOT ran MATCHES "scenario:wrapper_consume_happy_path \\.+\\*\\*\\*Skipped")
  message(FATAL_ERROR "the ignored scenario did not report Skipped:\n${ran}")
endif()
if(NOT ran MATCHES "scenario:scan_emits_file_drop_event \\.+ +Passed")
  message(FATAL_ERROR "the scenario that runs did not report Passed:\n${ran}")
endif()
