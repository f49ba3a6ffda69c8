# The user's terminal (password prompts of command-line programs).
qv_platform_library(qvplatform_console console.cpp LINK qvplatform_core)
