# Run-time loading of shared libraries (plugins).
add_library(qvplatform_dynlib STATIC ${CMAKE_CURRENT_LIST_DIR}/posix/dynlib.cpp)
target_include_directories(qvplatform_dynlib PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qvplatform_dynlib PUBLIC ${CMAKE_DL_LIBS})
