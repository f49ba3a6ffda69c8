# Directory watching (names created or moved into one directory).
qv_platform_library(qvplatform_watch watch.cpp LINK qvplatform_core qvplatform_clock)
