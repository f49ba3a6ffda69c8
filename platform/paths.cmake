# Paths and private files.
add_library(qvplatform_paths STATIC ${CMAKE_CURRENT_LIST_DIR}/posix/paths.cpp)
target_include_directories(qvplatform_paths PUBLIC ${CMAKE_SOURCE_DIR})
