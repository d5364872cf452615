# Test programs link the back end as one shared library, qb_backend: each sanitized test
# program then holds only its own code instead of a copy of every archive object it uses (about
# 100 MB each, most of it the sanitizers' per-check data), so the links are small. The shipped
# program and everything outside the tests link the static archives as before.
option(QB_TEST_SHARED_BACKEND "Link the test programs and test hosts against a shared back end" ON)

# qb_backend_library(<module targets...>): qb_backend, the shared library of those static
# modules' objects (compiled once, position-independent, for both), with their include folders
# and outside libraries as its own usage requirements.
function(qb_backend_library)
  set(parts ${ARGN})
  if(NOT QB_TEST_SHARED_BACKEND)
    return()
  endif()
  set_property(GLOBAL PROPERTY QB_BACKEND_PARTS ${parts})
  set(objects "")
  set(deps "")
  set(includes "")
  foreach(p IN LISTS parts)
    list(APPEND objects $<TARGET_OBJECTS:${p}>)
    get_target_property(l ${p} LINK_LIBRARIES)
    if(l)
      list(APPEND deps ${l})
    endif()
    get_target_property(i ${p} INTERFACE_INCLUDE_DIRECTORIES)
    if(i)
      list(APPEND includes ${i})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES deps)
  list(REMOVE_ITEM deps ${parts})
  list(REMOVE_DUPLICATES includes)
  add_library(qb_backend SHARED ${objects})
  target_link_libraries(qb_backend PUBLIC ${deps})
  target_include_directories(qb_backend PUBLIC ${includes})
  # The sanitized library holds about 1.8 million relative relocations (most of them the
  # sanitizers' per-check data), which every test process applies at its start: as a plain
  # table (44 MB) that start costs several times a static program's; packed (DT_RELR, glibc
  # 2.36) it is under 1 MB, and a start still costs about twice a static one's (~0.6 against
  # ~0.3 CPU-s: the relocated pages are written one page fault at a time). mold 1.10 writes
  # packed relocations without the version marker glibc requires, so GNU ld links this one.
  include(CheckLinkerFlag)
  set(CMAKE_REQUIRED_LINK_OPTIONS -fuse-ld=bfd)
  check_linker_flag(CXX "LINKER:-z,pack-relative-relocs" QB_HAVE_BFD_RELR)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(QB_HAVE_BFD_RELR)
    target_link_options(qb_backend PRIVATE -fuse-ld=bfd "LINKER:-z,pack-relative-relocs")
  endif()
endfunction()

# qb_test_link(<target> <PUBLIC|PRIVATE|INTERFACE> <libs...>): target_link_libraries for test
# code; with the shared back end, the back end's modules among the libraries become qb_backend.
function(qb_test_link target scope)
  set(libs ${ARGN})
  if(TARGET qb_backend)
    get_property(parts GLOBAL PROPERTY QB_BACKEND_PARTS)
    set(kept "")
    set(backend OFF)
    foreach(l IN LISTS libs)
      if(l IN_LIST parts)
        set(backend ON)
      else()
        list(APPEND kept ${l})
      endif()
    endforeach()
    if(backend)
      list(PREPEND kept qb_backend)
    endif()
    set(libs ${kept})
  endif()
  target_link_libraries(${target} ${scope} ${libs})
endfunction()

# qb_test(name SOURCES ... LIBS ... [TIMEOUT s] [COST c] [ONE_PROCESS]): one GoogleTest
# executable, its cases registered in CTest, each allowed TIMEOUT seconds (120 by default). A
# COST (about the seconds a case takes) makes a parallel run start the long ones first, before
# CTest has timed them itself (a fresh build folder).
# ONE_PROCESS, for a program whose cases are all quick in-process unit cases: CTest runs the
# whole program as one test named after it, since a sanitized process start costs more than
# such a case. Its output names each case as it runs and lists the failed ones at the end;
# `<program> --gtest_filter=Suite.Case` runs one case.
# A test's limit and cost when its caller names none: 120 s for each case, no cost.
macro(qb_test_defaults prefix)
  if(NOT ${prefix}_TIMEOUT)
    set(${prefix}_TIMEOUT 120)
  endif()
  if(NOT ${prefix}_COST)
    set(${prefix}_COST 0)
  endif()
endmacro()

function(qb_test name)
  cmake_parse_arguments(T "ONE_PROCESS" "TIMEOUT;COST" "SOURCES;LIBS" ${ARGN})
  qb_test_defaults(T)
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  qb_test_link(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  qb_warnings(${name})
  if(T_ONE_PROCESS)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} COST ${T_COST})
  else()
    qb_test_suites(${name} TIMEOUT ${T_TIMEOUT} COST ${T_COST})
  endif()
endfunction()

# qb_test_suites(<target> [PREFIX p] [TIMEOUT s] [COST c] [PROPERTIES <test properties>]):
# after each build of the GoogleTest program <target>, one CTest test per suite (named PREFIX
# and the suite), which runs the suite's cases in one process, TIMEOUT and COST for each case.
# A sanitized process costs about half a second of CPU to start and end, more than most cases:
# a process per case spent a third of the whole run on that. A failure's output names the case;
# `<program> --gtest_filter=Suite.Case` runs one alone.
set(QB_TEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/test_suites.cmake)
function(qb_test_suites target)
  cmake_parse_arguments(S "" "PREFIX;TIMEOUT;COST" "PROPERTIES" ${ARGN})
  qb_test_defaults(S)
  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  set(out ${dir}/${target}_suites.cmake)
  set(props ${dir}/${target}_suite_properties.txt)
  set(text "")
  while(S_PROPERTIES)
    list(POP_FRONT S_PROPERTIES key value)
    string(APPEND text " ${key} [==[${value}]==]")
  endwhile()
  file(WRITE ${props} "${text}")
  add_custom_command(
    TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D EXE=$<TARGET_FILE:${target}> -D OUT=${out} "-D PREFIX=${S_PREFIX}"
            -D TIMEOUT=${S_TIMEOUT} -D COST=${S_COST} -D WORKDIR=${dir} -D PROPS=${props}
            -P ${QB_TEST_SUITES_SCRIPT}
    BYPRODUCTS ${out}
    VERBATIM)
  set(include ${dir}/${target}_suites_include.cmake)
  file(WRITE ${include}
       "if(EXISTS [==[${out}]==])\n  include([==[${out}]==])\nelse()\n"
       "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
endfunction()

# qb_test_paths(<target> <NAME> <path> [<NAME> <path>...]): each NAME becomes a definition
# that gives the absolute path (a file of the build, $<TARGET_FILE:...>, or of the sources) at
# run time from its place relative to the target's own folder (tests/support/build_paths.hpp).
# An absolute path compiled in would make every clone in a new folder miss the compiler cache.
function(qb_test_paths target)
  set(args ${ARGN})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  while(args)
    list(POP_FRONT args name value)
    target_compile_definitions(${target} PRIVATE
      "${name}=::qb::testing::beside_program(\"$<PATH:RELATIVE_PATH,${value},$<TARGET_FILE_DIR:${target}>>\")")
  endwhile()
endfunction()
