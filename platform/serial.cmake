# Serial ports over termios, shared by the serial networks.
add_library(qvplatform_serial STATIC ${CMAKE_CURRENT_LIST_DIR}/posix/serial.cpp)
target_include_directories(qvplatform_serial PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qvplatform_serial PUBLIC qvplatform_core qvplatform_clock)
