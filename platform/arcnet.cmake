# The ARCNET driver over the simulated bus (Unix datagram sockets in a bus
# directory), for the ARCNET network, its simulator and tests.
add_library(qvplatform_arcnet STATIC ${CMAKE_CURRENT_LIST_DIR}/posix/arcnet.cpp)
target_include_directories(qvplatform_arcnet PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qvplatform_arcnet PUBLIC qvplatform_core qvplatform_clock)
