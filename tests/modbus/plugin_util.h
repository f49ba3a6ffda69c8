// Small helpers of the tests that drive drv_modbus through the test host.
#ifndef QV_TESTS_MODBUS_PLUGIN_UTIL_H
#define QV_TESTS_MODBUS_PLUGIN_UTIL_H

#include "tests/plughost/test_host.h"

namespace mbtest {

// A device whose hardware text (the unit) is `hardware`.
inline Device device(const char* hardware) {
    Device d{};
    d.id = 1;
    d.hardware = const_cast<char*>(hardware);
    return d;
}

// 0 for success, the MODBUS code of a failure, -1 for another domain's.
inline int code_of(Status s) {
    return qvtest::is_ok(s) ? 0 : (qvtest::status_domain(s) == 7 ? qvtest::status_code(s) : -1);
}

} // namespace mbtest

#endif
