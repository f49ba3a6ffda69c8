# Serial tests of the Windows build run under wine on null-modem pairs of
# COM ports (tests/support/com-pairs): one CTest fixture makes the pairs
# before the first such test and ends them after the last.
# qv_use_com_pairs(test...) makes each test need the pairs, hands it their
# names in QV_COM_PAIRS and runs it alone on them.
set(QV_COM_PAIR_COUNT 2)
get_property(qv_com_pairs_defined GLOBAL PROPERTY QV_COM_PAIRS_DEFINED)
if(WIN32 AND NOT qv_com_pairs_defined)
  set_property(GLOBAL PROPERTY QV_COM_PAIRS_DEFINED ON)
  set(qv_com_state ${CMAKE_BINARY_DIR}/com-pairs)
  add_test(NAME com_pairs_start
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/support/com-pairs start ${qv_com_state} ${QV_COM_PAIR_COUNT})
  add_test(NAME com_pairs_stop COMMAND bash ${CMAKE_SOURCE_DIR}/tests/support/com-pairs stop ${qv_com_state})
  set_tests_properties(com_pairs_start PROPERTIES FIXTURES_SETUP com_pairs TIMEOUT 120)
  set_tests_properties(com_pairs_stop PROPERTIES FIXTURES_CLEANUP com_pairs)
endif()

function(qv_use_com_pairs)
  if(NOT WIN32)
    return()
  endif()
  set(pairs)
  math(EXPR last "${QV_COM_PAIR_COUNT} - 1")
  foreach(i RANGE ${last})
    math(EXPR a "2 * ${i} + 1")
    math(EXPR b "2 * ${i} + 2")
    list(APPEND pairs "COM${a}:COM${b}")
  endforeach()
  string(REPLACE ";" "," pairs "${pairs}")
  set_tests_properties(${ARGN} PROPERTIES FIXTURES_REQUIRED com_pairs RESOURCE_LOCK com_pairs
                       ENVIRONMENT "QV_COM_PAIRS=${pairs}")
endfunction()
