# Readiness notice to a service manager (nothing to do on Windows).
qv_platform_library(qvplatform_notify notify.cpp)
