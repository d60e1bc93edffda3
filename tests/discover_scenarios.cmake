# Declares the CTest test `scenario:<name>`, labelled `scenario`, for every
# scenario the program lists, each running `<program> --exact <name>`, so
# the scenarios have one source of truth: the registry the program itself
# lists. A scenario registered as ignored reports Skipped: its run says
# "... ignored". ctest includes this when it starts (TEST_INCLUDE_FILES) with
# fdi_program, fdi_emulator, fdi_cmake and fdi_tests_file set; the listing is
# read again only after the program or this file changed.

if(NOT EXISTS "${fdi_program}")
  # A test that cannot start says which program is missing.
  add_test([==[scenario:NOT_BUILT]==] [==[${fdi_program}]==])
  set_tests_properties([==[scenario:NOT_BUILT]==] PROPERTIES LABELS scenario)
  return()
endif()

if(NOT EXISTS "${fdi_tests_file}" OR "${fdi_program}" IS_NEWER_THAN "${fdi_tests_file}"
   OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${fdi_tests_file}")
  # A Bazel filter in ctest's environment must not shorten the listing. Wine
  # now and then fails a process start where Windows does not: try thrice.
  function(fdi_list_scenarios out)
    foreach(attempt RANGE 1 3)
      execute_process(
        COMMAND "${fdi_cmake}" -E env --unset=TESTBRIDGE_TEST_ONLY
                ${fdi_emulator} "${fdi_program}" --list ${ARGN}
        OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
      if(status EQUAL 0)
        break()
      endif()
    endforeach()
    if(NOT status EQUAL 0)
      message(FATAL_ERROR
        "cannot list the scenarios: `${fdi_program} --list ${ARGN}` ended with ${status}\n${listing}${errors}")
    endif()
    string(REPLACE "\r" "" listing "${listing}")
    string(REGEX MATCHALL "[^\n]+: test\n" entries "${listing}")
    set(names "")
    foreach(entry IN LISTS entries)
      string(REGEX REPLACE ": test\n$" "" name "${entry}")
      list(APPEND names "${name}")
    endforeach()
    set(${out} "${names}" PARENT_SCOPE)
  endfunction()
  fdi_list_scenarios(scenarios)
  fdi_list_scenarios(ignored --ignored)

  set(command "")
  foreach(word IN LISTS fdi_emulator)
    string(APPEND command " [==[${word}]==]")
  endforeach()
  string(APPEND command " [==[${fdi_program}]==]")

  set(declarations "")
  foreach(name IN LISTS scenarios)
    string(APPEND declarations
      "add_test([==[scenario:${name}]==]${command} --exact [==[${name}]==])\n"
      "set_tests_properties([==[scenario:${name}]==] PROPERTIES LABELS scenario)\n")
    list(FIND ignored "${name}" at)
    if(NOT at EQUAL -1)
      string(APPEND declarations
        "set_tests_properties([==[scenario:${name}]==] PROPERTIES SKIP_REGULAR_EXPRESSION "
        "[==[test ${name} \\.\\.\\. ignored]==])\n")
    endif()
  endforeach()
  file(WRITE "${fdi_tests_file}" "${declarations}")
endif()

include("${fdi_tests_file}")
