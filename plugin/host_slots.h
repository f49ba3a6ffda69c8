// What a host puts into the operation slots at network_init, before the
// plugin fills its own: every operation fails with host_status_error(Domain,
// Code), destroy does nothing, describe and type_name give "". slot0 and
// slot15 are left null for the host's own words. Used by qvhost and the
// in-process test host, each with its own domain.
#ifndef QV_PLUGIN_HOST_SLOTS_H
#define QV_PLUGIN_HOST_SLOTS_H

#include "plugin/plugin_api.h"
#include "plugin/status.h"

template <int Domain, int Code> struct MissingOperation {
    static Status fail() { return host_status_error(Domain, Code); }
    static Status item(Network*, Device*, const char*, const char*) { return fail(); }
    static Status write_integer(Network*, Device*, const char*, const char*, int) { return fail(); }
    static Status write_float(Network*, Device*, const char*, const char*, double) { return fail(); }
    static Status request_buf(Network*, Device*, const char*, const char*, int) { return fail(); }
    static Status write_buf(Network*, Device*, const char*, const char*, const void*, int) { return fail(); }
    static Status plain(Network*) { return fail(); }
    static Status result_integer(Network*, Device*, const char*, const char*, int*) { return fail(); }
    static Status result_float(Network*, Device*, const char*, const char*, double*) { return fail(); }
    static Status result_buf(Network*, Device*, const char*, const char*, void*, int) { return fail(); }
    static void destroy(Network*) {}
    static const char* text(Network*) { return ""; }

    static Network slots() {
        Network n{};
        n.request_integer = item;
        n.write_integer = write_integer;
        n.request_float = item;
        n.write_float = write_float;
        n.request_buf = request_buf;
        n.write_buf = write_buf;
        n.flush = plain;
        n.result_integer = result_integer;
        n.result_float = result_float;
        n.result_buf = result_buf;
        n.reset = plain;
        n.destroy = destroy;
        n.connect = plain;
        n.disconnect = plain;
        n.describe = text;
        n.type_name = text;
        return n;
    }
};

#endif // QV_PLUGIN_HOST_SLOTS_H
