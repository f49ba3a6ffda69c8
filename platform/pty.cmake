# Pseudo-terminal pairs for simulators and tests (POSIX only: a Windows
# build has none, and nothing that ships needs them).
if(QV_PLATFORM_BACKEND STREQUAL "posix")
  qv_platform_library(qvplatform_pty pty.cpp LINK qvplatform_clock)
endif()
