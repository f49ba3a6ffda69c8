# TCP sockets: blocking streams for the client library, the host and test
# daemons, and connects and bounded waits for the field protocols over TCP.
# (The target keeps the name its callers link.)
if(WIN32)
  qv_platform_library(qvplatform_net socket.cpp ${CMAKE_CURRENT_LIST_DIR}/socket_common.cpp LINK qvplatform_clock qvplatform_core ws2_32 user32)
else()
  qv_platform_library(qvplatform_net socket.cpp ${CMAKE_CURRENT_LIST_DIR}/socket_common.cpp LINK qvplatform_clock)
endif()
