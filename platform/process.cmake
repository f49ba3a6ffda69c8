# Child processes (test fixtures).
add_library(qvplatform_process STATIC ${CMAKE_CURRENT_LIST_DIR}/posix/process.cpp)
target_include_directories(qvplatform_process PUBLIC ${CMAKE_SOURCE_DIR})
