# Time: the monotonic clock, deadlines, sleeping, the local time of day, and
# the backend's one bounded wait on a descriptor.
add_library(qvplatform_clock STATIC ${CMAKE_CURRENT_LIST_DIR}/posix/clock.cpp ${CMAKE_CURRENT_LIST_DIR}/posix/poll_wait.cpp)
target_include_directories(qvplatform_clock PUBLIC ${CMAKE_SOURCE_DIR})
