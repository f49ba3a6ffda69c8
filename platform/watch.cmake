# Directory watching (names created or moved into one directory).
if(WIN32)
  # The Windows watch holds sockets through WinSock.
  qv_platform_library(qvplatform_watch watch.cpp LINK qvplatform_core qvplatform_clock qvplatform_net)
else()
  qv_platform_library(qvplatform_watch watch.cpp LINK qvplatform_core qvplatform_clock)
endif()
