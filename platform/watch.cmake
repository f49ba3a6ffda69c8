# Directory watching (names created or moved into one directory).
add_library(qvplatform_watch STATIC ${CMAKE_CURRENT_LIST_DIR}/posix/watch.cpp)
target_include_directories(qvplatform_watch PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qvplatform_watch PUBLIC qvplatform_core qvplatform_clock)
