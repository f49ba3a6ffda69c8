# Files in a directory other programs write too: regular files only, never
# through a link.
add_library(qvplatform_shared_file STATIC ${CMAKE_CURRENT_LIST_DIR}/posix/shared_file.cpp)
target_include_directories(qvplatform_shared_file PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qvplatform_shared_file PUBLIC qvplatform_core)
