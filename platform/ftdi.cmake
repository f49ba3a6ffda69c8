# The FTDI adapter calls: over a serial device on POSIX, through the
# vendor's library loaded at run time on Windows (the ZRBX network).
qv_platform_library(qvplatform_ftdi ftdi.cpp LINK qvplatform_serial qvplatform_core)
