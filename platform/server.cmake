# The services platform/server.h used to hold, for targets that still link
# them under this name: kept until all callers moved.
add_library(qvplatform_server INTERFACE)
target_link_libraries(qvplatform_server INTERFACE qvplatform_signals qvplatform_random qvplatform_paths qvplatform_net)
