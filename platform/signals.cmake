# Stop signals of a long-running process.
add_library(qvplatform_signals STATIC ${CMAKE_CURRENT_LIST_DIR}/posix/signals.cpp)
target_include_directories(qvplatform_signals PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qvplatform_signals PUBLIC Threads::Threads)
