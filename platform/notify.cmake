# Readiness notice to a service manager.
add_library(qvplatform_notify STATIC ${CMAKE_CURRENT_LIST_DIR}/posix/notify.cpp)
target_include_directories(qvplatform_notify PUBLIC ${CMAKE_SOURCE_DIR})
