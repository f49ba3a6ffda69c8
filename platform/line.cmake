# A serial line a program serves: a device, or on POSIX its own
# pseudo-terminal.
if(QV_PLATFORM_BACKEND STREQUAL "posix")
  qv_platform_library(qvplatform_line line.cpp ${CMAKE_CURRENT_LIST_DIR}/line_announce.cpp LINK qvplatform_pty qvplatform_serial qvplatform_paths)
else()
  qv_platform_library(qvplatform_line line.cpp ${CMAKE_CURRENT_LIST_DIR}/line_announce.cpp LINK qvplatform_serial qvplatform_paths)
endif()
