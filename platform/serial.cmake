# Serial ports (termios on POSIX, the COM port services on Windows), shared
# by the serial networks.
qv_platform_library(qvplatform_serial serial.cpp LINK qvplatform_core qvplatform_clock)
