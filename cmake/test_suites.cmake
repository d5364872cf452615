# Run at build time (cmake -P) by qb_test_suites: lists a GoogleTest program's cases and writes
# a CTest file with one test per suite, running that suite's cases in one process.
#   -D EXE=<program> -D OUT=<file> -D PREFIX=<name prefix> -D TIMEOUT=<s per case>
#   -D COST=<per case> -D WORKDIR=<folder> -D PROPS=<file with more test properties>
execute_process(COMMAND "${EXE}" --gtest_list_tests --gtest_also_run_disabled_tests
                WORKING_DIRECTORY "${WORKDIR}" OUTPUT_VARIABLE listing ERROR_VARIABLE errors
                RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc}):\n${listing}${errors}")
endif()
set(extra "")
if(PROPS AND EXISTS "${PROPS}")
  file(READ "${PROPS}" extra)
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(current "")
foreach(line IN LISTS lines)
  # "Suite." or "Prefix/Suite.  # TypeParam = ..." opens a suite; its cases are indented.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(current "${CMAKE_MATCH_1}")
    list(APPEND suites "${current}")
    set("cases_${current}" 0)
  elseif(current AND line MATCHES "^  [^ ]")
    math(EXPR "cases_${current}" "${cases_${current}} + 1")
  endif()
endforeach()
set(text "")
foreach(suite IN LISTS suites)
  set(n "${cases_${suite}}")
  if(n LESS 1)
    set(n 1)
  endif()
  # A case's own limit each, but a hung suite is ended within ten minutes.
  math(EXPR timeout "${TIMEOUT} * ${n}")
  if(timeout GREATER 600)
    set(timeout 600)
  endif()
  if(timeout LESS TIMEOUT)
    set(timeout ${TIMEOUT})
  endif()
  math(EXPR cost "${COST} * ${n}")
  set(name "${PREFIX}${suite}")
  string(APPEND text
         "add_test([=[${name}]=] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==] "
         "--gtest_also_run_disabled_tests)\n"
         "set_tests_properties([=[${name}]=] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==] "
         "TIMEOUT ${timeout} COST ${cost} ${extra})\n")
endforeach()
file(WRITE "${OUT}" "${text}")
