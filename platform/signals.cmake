# Stop signals of a long-running process (console control events on
# Windows).
qv_platform_library(qvplatform_signals signals.cpp LINK Threads::Threads)
