# Time: the monotonic clock, deadlines, sleeping, the local time of day, and
# (POSIX) the backend's one bounded wait on a descriptor.
if(QV_PLATFORM_BACKEND STREQUAL "posix")
  qv_platform_library(qvplatform_clock clock.cpp poll_wait.cpp ${CMAKE_CURRENT_LIST_DIR}/deadline.cpp)
else()
  qv_platform_library(qvplatform_clock clock.cpp ${CMAKE_CURRENT_LIST_DIR}/deadline.cpp)
endif()
