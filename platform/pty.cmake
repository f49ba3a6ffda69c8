# Pseudo-terminal pairs for simulators and tests.
add_library(qvplatform_pty STATIC ${CMAKE_CURRENT_LIST_DIR}/posix/pty.cpp)
target_include_directories(qvplatform_pty PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qvplatform_pty PUBLIC qvplatform_clock)
