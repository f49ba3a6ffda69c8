// qvlua: runs one Lua 5.1 script against the daemon.
//
//   qvlua script.lua
//
// The script sees the standard Lua libraries and seven global functions
// wrapping one process-wide client of the client library:
//   qv_connect([host, user, password])  true, or nil on any failure
//   qv_disconnect()
//   qv_read(device, item [, flag])       true when queued, else false
//   qv_write(device, item, [flag,] value)
//   qv_flush()                           true when the exchange succeeded
//   qv_result(device, item [, flag])     the number, or nil
//   qv_reset()
// and three for real scripts:
//   qv_sleep(ms)                         waits; nothing
//   qv_devices()                         {{name=, id=, type=, description=, hardware=}, ...}
//   qv_error()                           text of the last failure, or nil
// The daemon is reached at port 7878, or at the port in the environment
// variable QV_PORT when it holds a port number.
//
// Decisions where the behaviour is otherwise open:
// - Before any qv_connect (and after qv_disconnect) there is no client:
//   qv_read, qv_write and qv_flush give false, qv_result gives nil and
//   qv_reset does nothing. Argument-count errors are raised all the same.
// - A second qv_connect disconnects and frees the client it replaces.
// - A device or item argument that is neither a string nor a number cannot
//   name anything: qv_read/qv_write give false and qv_result nil. A flag
//   that is neither counts as the empty text; so does a host, user name or
//   password of qv_connect.
// - An error value that has no text (error({}) or error()) is reported as
//   "(error object is a <type> value)" instead of a missing text.
// - The client left by a script that never disconnects is freed at exit.
//
// Lua errors are raised with longjmp, which skips C++ destructors: the glue
// functions below hold no object with a destructor, and check their
// arguments and raise before they call into the client library.
#include <lua.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/daemon_port.h"
#include "client/quarvo.h"
#include "client/quarvo_version.h"
#include "platform/clock.h"

namespace {

// The one client of the process; none before the first qv_connect.
QuarvoClient* g_client = nullptr;

int daemon_port() { return daemon_port_from_env(); }

// The status of the last qv_ call (0 when it succeeded), for qv_error.
int g_last_status = QUARVO_SUCCESS;

// Notes a call's status; gives whether it succeeded.
bool note(int status) {
    g_last_status = status;
    return status == QUARVO_SUCCESS;
}

// The status of a call on a device item: "No connection" without a client,
// missing_status when the device or item argument names nothing, else the
// call's own.
template <typename Call>
int item_status(const char* device, const char* item, int missing_status, Call call) {
    if (g_client == nullptr) return QUARVO_NO_CONNECTION;
    if (device == nullptr || item == nullptr) return missing_status;
    return call();
}

void drop_client() {
    if (g_client == nullptr) return;
    quarvo_disconnect(g_client);
    quarvo_delete(g_client);
    g_client = nullptr;
}

// Argument i as text: strings as they are, numbers in Lua's number form,
// anything else none.
const char* text_arg(lua_State* L, int i) {
    int type = lua_type(L, i);
    if (type != LUA_TSTRING && type != LUA_TNUMBER) return nullptr;
    return lua_tolstring(L, i, nullptr);
}

const char* text_or_empty_arg(lua_State* L, int i) {
    const char* text = text_arg(L, i);
    return text != nullptr ? text : "";
}

// Raises the bare message (no position prefix); does not return.
int raise(lua_State* L, const char* message) {
    lua_pushstring(L, message);
    return lua_error(L);
}

int qv_connect(lua_State* L) {
    int n = lua_gettop(L);
    drop_client();
    g_client = quarvo_new();
    if (g_client == nullptr) {
        note(QUARVO_SOCKET_CREATION_FAILED);
        lua_pushnil(L);
        return 1;
    }
    int status;
    if (n == 0) {
        status = quarvo_connect_with_challenge(g_client, daemon_port());
    } else if (n == 3) {
        status = quarvo_connect(g_client, text_or_empty_arg(L, 1), daemon_port(),
                                text_or_empty_arg(L, 2), text_or_empty_arg(L, 3));
    } else {
        note(QUARVO_LOGIN_FAILED);
        lua_pushnil(L);
        return 1;
    }
    if (status == QUARVO_SUCCESS) status = quarvo_sync_devicelist(g_client);
    if (!note(status)) {
        lua_pushnil(L);
        return 1;
    }
    lua_pushboolean(L, 1);
    return 1;
}

int qv_disconnect(lua_State*) {
    note(QUARVO_SUCCESS);
    drop_client();
    return 0;
}

int qv_read(lua_State* L) {
    int n = lua_gettop(L);
    if (n < 2 || n > 3) return raise(L, "illegal parameters for qv_read");
    const char* device = text_arg(L, 1);
    const char* item = text_arg(L, 2);
    const char* flag = n == 3 ? text_or_empty_arg(L, 3) : "";
    bool queued = note(item_status(device, item, QUARVO_DEVICE_NOT_FOUND,
                                   [&] { return quarvo_request_float(g_client, device, item, flag); }));
    lua_pushboolean(L, queued ? 1 : 0);
    return 1;
}

int qv_write(lua_State* L) {
    int n = lua_gettop(L);
    if (n < 3 || n > 4) return raise(L, "illegal parameters for qv_write");
    const char* device = text_arg(L, 1);
    const char* item = text_arg(L, 2);
    const char* flag = n == 4 ? text_or_empty_arg(L, 3) : "";
    double value = lua_tonumber(L, n);  // a non-number gives 0
    bool queued = note(item_status(device, item, QUARVO_DEVICE_NOT_FOUND,
                                   [&] { return quarvo_write_float(g_client, device, item, flag, value); }));
    lua_pushboolean(L, queued ? 1 : 0);
    return 1;
}

int qv_flush(lua_State* L) {
    bool done = note(g_client != nullptr ? quarvo_flush(g_client) : QUARVO_NO_CONNECTION);
    lua_pushboolean(L, done ? 1 : 0);
    return 1;
}

int qv_result(lua_State* L) {
    int n = lua_gettop(L);
    if (n < 2 || n > 3) return raise(L, "illegal parameters for qv_result");
    const char* device = text_arg(L, 1);
    const char* item = text_arg(L, 2);
    const char* flag = n == 3 ? text_or_empty_arg(L, 3) : "";
    double value = 0.0;
    int status = item_status(device, item, QUARVO_ITEM_NOT_IN_LIST,
                             [&] { return quarvo_result_float(g_client, device, item, flag, &value); });
    if (note(status)) {
        lua_pushnumber(L, value);
    } else {
        lua_pushnil(L);
    }
    return 1;
}

int qv_reset(lua_State*) {
    note(QUARVO_SUCCESS);
    if (g_client != nullptr) quarvo_reset(g_client);
    return 0;
}

int qv_sleep(lua_State* L) {
    if (lua_gettop(L) != 1) return raise(L, "illegal parameters for qv_sleep");
    double ms = lua_tonumber(L, 1);  // a non-number sleeps 0
    note(QUARVO_SUCCESS);
    if (ms >= 1) plat_sleep_ms(ms > 86400000.0 ? 86400000u : static_cast<unsigned>(ms));
    return 0;
}

void set_text_field(lua_State* L, const char* key, const char* text) {
    if (text == nullptr) return;
    lua_pushstring(L, text);
    lua_setfield(L, -2, key);
}

int qv_devices(lua_State* L) {
    note(QUARVO_SUCCESS);
    lua_newtable(L);
    if (g_client == nullptr) return 1;
    int index = 0;
    QuarvoCursor cursor = nullptr;
    for (DeviceInfo* d = quarvo_get_first_device(g_client, &cursor); d != nullptr;
         d = quarvo_get_next_device(g_client, &cursor)) {
        lua_newtable(L);
        set_text_field(L, "name", quarvo_device_get_name(d));
        set_text_field(L, "description", quarvo_device_get_description(d));
        set_text_field(L, "hardware", quarvo_device_get_hardware(d));
        lua_pushnumber(L, d->id);
        lua_setfield(L, -2, "id");
        lua_pushnumber(L, d->type);
        lua_setfield(L, -2, "type");
        lua_rawseti(L, -2, ++index);
    }
    return 1;
}

// The last call's failure text; nil after a success. Leaves the status.
int qv_error(lua_State* L) {
    if (g_last_status == QUARVO_SUCCESS) lua_pushnil(L);
    else lua_pushstring(L, quarvo_error_string(g_last_status));
    return 1;
}

// Opens the standard libraries with the collector stopped (run under lua_cpcall).
int open_libraries(lua_State* L) {
    lua_gc(L, LUA_GCSTOP, 0);
    luaL_openlibs(L);
    lua_gc(L, LUA_GCRESTART, 0);
    return 0;
}

void register_function(lua_State* L, const char* name, lua_CFunction function) {
    lua_pushcclosure(L, function, 0);
    lua_setfield(L, LUA_GLOBALSINDEX, name);
}

// "Runtime error", then the error value's text when the stack holds one.
void report_error(lua_State* L) {
    if (L == nullptr || lua_gettop(L) == 0) {
        std::fputs("Runtime error\n", stderr);
        return;
    }
    const char* message = lua_tolstring(L, -1, nullptr);
    if (message != nullptr) {
        std::fprintf(stderr, "Runtime error\n\n%s\n", message);
    } else {
        std::fprintf(stderr, "Runtime error\n\n(error object is a %s value)\n",
                     luaL_typename(L, -1));
    }
}

int finish(lua_State* L, int status) {
    if (L != nullptr) lua_close(L);
    drop_client();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("qvlua %s (%s)\n", QUARVO_VERSION_STRING, LUA_RELEASE);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::printf("Usage: qvlua script.lua\nRuns the Lua 5.1 script with the qv_ functions (see qvlua(1)).\n");
        return 0;
    }
    lua_State* L = luaL_newstate();
    if (L == nullptr) {
        report_error(nullptr);
        return 1;
    }
    if (lua_cpcall(L, open_libraries, nullptr) != 0) {
        report_error(L);
        return finish(L, 1);
    }
    register_function(L, "qv_connect", qv_connect);
    register_function(L, "qv_disconnect", qv_disconnect);
    register_function(L, "qv_read", qv_read);
    register_function(L, "qv_write", qv_write);
    register_function(L, "qv_flush", qv_flush);
    register_function(L, "qv_result", qv_result);
    register_function(L, "qv_reset", qv_reset);
    register_function(L, "qv_sleep", qv_sleep);
    register_function(L, "qv_devices", qv_devices);
    register_function(L, "qv_error", qv_error);

    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s script.lua\n\n",
                     argc > 0 && argv[0] != nullptr ? argv[0] : "qvlua");
        return finish(L, 1);
    }
    if (luaL_loadfile(L, argv[1]) == 0 && lua_pcall(L, 0, LUA_MULTRET, 0) == 0) {
        return finish(L, 0);
    }
    report_error(L);
    return finish(L, 1);
}
