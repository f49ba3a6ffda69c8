# Files in a directory other programs write too: regular files only, never
# through a link.
qv_platform_library(qvplatform_shared_file shared_file.cpp LINK qvplatform_core)
