# The user's terminal (password prompts of command-line programs).
add_library(qvplatform_console STATIC ${CMAKE_CURRENT_LIST_DIR}/posix/console.cpp)
target_include_directories(qvplatform_console PUBLIC ${CMAKE_SOURCE_DIR})
