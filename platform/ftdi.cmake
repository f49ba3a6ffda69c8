# The FTDI adapter calls over a serial device (the ZRBX network).
add_library(qvplatform_ftdi STATIC ${CMAKE_CURRENT_LIST_DIR}/posix/ftdi.cpp)
target_include_directories(qvplatform_ftdi PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qvplatform_ftdi PUBLIC qvplatform_serial qvplatform_core)
