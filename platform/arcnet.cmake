# The ARCNET driver: over the simulated bus (Unix datagram sockets in a bus
# directory) on POSIX, the driver's device on Windows; for the ARCNET
# network, its simulator and tests.
qv_platform_library(qvplatform_arcnet arcnet.cpp LINK qvplatform_core qvplatform_clock)
