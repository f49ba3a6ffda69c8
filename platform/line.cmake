# A serial line a program serves: a device or its own pseudo-terminal.
add_library(qvplatform_line STATIC ${CMAKE_CURRENT_LIST_DIR}/posix/line.cpp)
target_include_directories(qvplatform_line PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qvplatform_line PUBLIC qvplatform_pty qvplatform_serial qvplatform_paths)
