# TCP sockets.
add_library(qvplatform_net STATIC ${CMAKE_CURRENT_LIST_DIR}/posix/socket.cpp)
target_include_directories(qvplatform_net PUBLIC ${CMAKE_SOURCE_DIR})
