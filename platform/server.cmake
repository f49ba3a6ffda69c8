# Services of a long-running server process (stop signals, private files).
add_library(qvplatform_server STATIC ${CMAKE_CURRENT_LIST_DIR}/posix/server.cpp)
target_include_directories(qvplatform_server PUBLIC ${CMAKE_SOURCE_DIR})
