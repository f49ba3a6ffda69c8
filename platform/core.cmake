# Files, UTF-8 names and numbers (and the clock, which callers reached
# through it before it had a library of its own).
add_library(qvplatform_core STATIC ${CMAKE_CURRENT_LIST_DIR}/posix/file.cpp ${CMAKE_CURRENT_LIST_DIR}/posix/numbers.cpp ${CMAKE_CURRENT_LIST_DIR}/utf8.cpp)
target_include_directories(qvplatform_core PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(qvplatform_core PUBLIC qvplatform_clock)
