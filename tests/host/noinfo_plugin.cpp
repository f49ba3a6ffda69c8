// A test-only plugin file that lacks get_plugin_info.
#include "plugin/plugin_api.h"

extern "C" QV_EXPORT int not_the_entry(void) { return 1; }
