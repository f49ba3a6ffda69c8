# Paths and private files.
qv_platform_library(qvplatform_paths paths.cpp LINK qvplatform_core qvplatform_random)
