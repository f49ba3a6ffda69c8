# Child processes (test fixtures).
qv_platform_library(qvplatform_process process.cpp LINK qvplatform_core)
