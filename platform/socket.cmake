# TCP sockets: blocking streams for the client library, the host and test
# daemons, and connects and bounded waits for the field protocols over TCP.
# (The target keeps the name its callers link.)
add_library(qvplatform_net STATIC ${CMAKE_CURRENT_LIST_DIR}/posix/socket.cpp)
target_include_directories(qvplatform_net PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qvplatform_net PUBLIC qvplatform_clock)
