# Random bytes from the system's source.
if(WIN32)
  qv_platform_library(qvplatform_random random.cpp LINK bcrypt)
else()
  qv_platform_library(qvplatform_random random.cpp)
endif()
