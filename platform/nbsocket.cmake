# TCP client sockets with bounded waits (field protocols over TCP).
add_library(qvplatform_nbsocket STATIC ${CMAKE_CURRENT_LIST_DIR}/posix/nbsocket.cpp)
target_include_directories(qvplatform_nbsocket PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qvplatform_nbsocket PUBLIC qvplatform_core)
