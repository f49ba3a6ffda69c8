# Files, UTF-8 names and numbers (and the clock, which callers reached
# through it before it had a library of its own). The Windows backend adds
# the helpers its files share (names, error codes).
if(QV_PLATFORM_BACKEND STREQUAL "win32")
  set(qv_core_extra win_util.cpp)
endif()
qv_platform_library(qvplatform_core file.cpp numbers.cpp ${qv_core_extra} ${CMAKE_CURRENT_LIST_DIR}/neutral_numbers.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/utf8.cpp LINK qvplatform_clock)
