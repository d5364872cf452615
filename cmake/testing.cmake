# qb_test(name SOURCES ... LIBS ... [TIMEOUT s] [COST c]): one GoogleTest executable, its
# cases registered in CTest, each allowed TIMEOUT seconds (120 by default). A COST (about the
# seconds a case takes) makes a parallel run start the long ones first, before CTest has timed
# them itself (a fresh build folder).
function(qb_test name)
  cmake_parse_arguments(T "" "TIMEOUT;COST" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(NOT T_COST)
    set(T_COST 0)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  qb_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT} COST ${T_COST})
endfunction()
