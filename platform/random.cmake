# Random bytes from the system's source.
add_library(qvplatform_random STATIC ${CMAKE_CURRENT_LIST_DIR}/posix/random.cpp)
target_include_directories(qvplatform_random PUBLIC ${CMAKE_SOURCE_DIR})
