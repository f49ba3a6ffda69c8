# Run-time loading of shared libraries (plugins).
qv_platform_library(qvplatform_dynlib dynlib.cpp LINK qvplatform_core ${CMAKE_DL_LIBS})
