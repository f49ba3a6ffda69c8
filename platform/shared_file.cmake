# Files in a directory other programs write too: regular files only, never
# through a link.
qv_platform_library(qvplatform_shared_file shared_file.cpp ${CMAKE_CURRENT_LIST_DIR}/shared_file_common.cpp
                    LINK qvplatform_core)
