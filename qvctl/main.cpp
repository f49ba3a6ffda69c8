// qvctl: a command-line client of the daemon. It lists the devices, reads
// and writes items, and polls items into a table, through the client
// library.
//
//   qvctl [-H HOST] [-p PORT] [-u USER] [-t int|float] [-j] COMMAND ...
//     devices
//     read ITEM...
//     write ITEM=VALUE...
//     poll [-i MS] [-n COUNT] ITEM...
//
// ITEM is DEVICE:ITEM[:FLAG]. The password comes from QV_PASSWORD or a prompt
// on the terminal; without -u the challenge login is used (local host only).
//
// Decisions:
// - Reads are integers unless -t float is given; a write without -t is a
//   float when its value has a decimal point or an exponent, else an integer.
// - Exit status: 0 when everything succeeded, 1 when the connection, the
//   batch or any item failed, 2 for a usage error (nothing is sent then).
// - poll stops at the first batch that fails as a whole (the connection is
//   gone); items that fail on their own show "-" in their column.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/daemon_port.h"
#include "client/quarvo.h"
#include "client/quarvo_version.h"
#include "platform/clock.h"
#include "platform/console.h"

namespace {

// TYPE_AUTO is the default when -t is absent: reads then are integers, and each write value picks
// its own type in parse_value.
enum ValueType { TYPE_AUTO, TYPE_INT, TYPE_FLOAT };

// Filled by parse_command_line. Port 0 means no -p was given, and it is replaced by
// daemon_port_from_env before run sees it. The -i and -n values are accepted anywhere on the line,
// not only after poll, and only poll uses them.
struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string user;
    ValueType type = TYPE_AUTO;
    bool json = false;
    long interval_ms = 1000;
    long count = 0;  // poll rounds; 0 = until stopped
    std::string command;
    std::vector<std::string> args;
};

// One parsed DEVICE:ITEM[:FLAG] argument. For "pump:speed:raw=2.5", text is "pump:speed:raw",
// device "pump", item "speed" and flag "raw"; flag is empty when absent. is_float and value are
// set only for write.
struct Item {
    std::string text;  // as given, without "=VALUE"
    std::string device, item, flag;
    bool is_float = false;
    double value = 0;  // of a write
};

// Per-item outcome of a batch: status first holds the code from queuing, and after a successful
// flush it is replaced by the result lookup's code.
struct Result {
    int status = QUARVO_SUCCESS;
    double value = 0;
};

const char* const kUsage =
    "usage: qvctl [-H HOST] [-p PORT] [-u USER] [-t int|float] [-j] COMMAND ...\n"
    "  devices                      list the daemon's devices\n"
    "  read ITEM...                 read items once\n"
    "  write ITEM=VALUE...          write values\n"
    "  poll [-i MS] [-n COUNT] ITEM...\n"
    "                               read items every MS milliseconds (default 1000),\n"
    "                               COUNT times (default: until stopped)\n"
    "ITEM is DEVICE:ITEM[:FLAG]. Options:\n"
    "  -H HOST   daemon host (default 127.0.0.1)\n"
    "  -p PORT   daemon port (default QV_PORT, else 7878)\n"
    "  -u USER   log in as USER; the password comes from QV_PASSWORD or a prompt\n"
    "            (without -u: the challenge login of the local daemon)\n"
    "  -t TYPE   int or float: how values are read and written\n"
    "  -j        JSON lines instead of tables\n"
    "  -h, --help, --version\n";

int usage_error(const std::string& text) {
    std::fprintf(stderr, "qvctl: %s\n%s", text.c_str(), kUsage);
    return 2;
}

// Accepts only a whole decimal string inside [low, high]. Empty text, trailing characters,
// overflow (errno set) or an out-of-range value give false and leave *out untouched, so "-p 0" and
// "-p 8080x" are both rejected.
bool parse_long(const char* text, long low, long high, long* out) {
    if (!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high) return false;
    *out = v;
    return true;
}

// One option with its value at args[*i]; false with a message when bad.
bool take_option(const std::vector<std::string>& args, size_t* i, Options* o, std::string* error) {
    // -j takes no value, so it is handled before the value check; the assignment yields true.
    // Every other option consumes the next argument and advances *i past it, so the caller's loop
    // resumes after the value.
    const std::string& opt = args[*i];
    if (opt == "-j") return o->json = true;
    if (*i + 1 >= args.size()) return *error = "option " + opt + " needs a value", false;
    const char* v = args[++*i].c_str();
    long n = 0;
    // A known option whose value fails its check falls through to the bad-value branch; any other
    // dash-word is unknown. -H and -u take any text unchecked.
    if (opt == "-H") o->host = v;
    else if (opt == "-u") o->user = v;
    else if (opt == "-p" && parse_long(v, 1, 65535, &n)) o->port = static_cast<int>(n);
    else if (opt == "-i" && parse_long(v, 1, 86400000, &n)) o->interval_ms = n;
    else if (opt == "-n" && parse_long(v, 1, 1000000000, &n)) o->count = n;
    else if (opt == "-t" && std::strcmp(v, "int") == 0) o->type = TYPE_INT;
    else if (opt == "-t" && std::strcmp(v, "float") == 0) o->type = TYPE_FLOAT;
    else if (opt == "-p" || opt == "-i" || opt == "-n" || opt == "-t")
        return *error = "bad value '" + std::string(v) + "' for " + opt, false;
    else return *error = "unknown option " + opt, false;
    return true;
}

// 0 with the options, 2 after a usage message, -1 when --help or
// --version was answered (exit 0).
int parse_command_line(int argc, char** argv, Options* o) {
    // argv[0] is skipped. The first word that is not an option becomes the command and every later
    // one an argument, so options may come before, between or after them; a lone "-" counts as a
    // word.
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Help and version return -1 as soon as they are reached, even after other options, and
        // main turns that into exit 0. A bad option earlier on the line still wins with 2.
        if (a == "-h" || a == "--help") return std::fputs(kUsage, stdout), -1;
        if (a == "--version") return std::printf("qvctl %s\n", QUARVO_VERSION_STRING), -1;
        std::string error;
        if (a.size() > 1 && a[0] == '-') {
            if (!take_option(args, &i, o, &error)) return usage_error(error);
        } else if (o->command.empty()) {
            o->command = a;
        } else {
            o->args.push_back(a);
        }
    }
    if (o->command.empty()) return usage_error("no command given");
    // With no -p, the port comes from daemon_port_from_env; the usage text gives QV_PORT, else
    // 7878.
    if (o->port == 0) o->port = daemon_port_from_env();
    return 0;
}

// The whole text must be a finite number that strtod accepts. The type follows -t; otherwise a
// '.', 'e' or 'E' makes it a float, so "1.5" and "1e3" are floats and "42" an integer. An integer
// must be whole and fit in 32 bits, so with -t int "2.5" fails while "1e3" passes as 1000.
bool parse_value(const std::string& text, ValueType type, Item* it) {
    const char* s = text.c_str();
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s, &end);
    if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(v)) return false;
    bool looks_float = text.find_first_of(".eE") != std::string::npos;
    it->is_float = type == TYPE_FLOAT || (type == TYPE_AUTO && looks_float);
    if (!it->is_float && (v != std::trunc(v) || v < -2147483648.0 || v > 2147483647.0)) return false;
    it->value = v;
    return true;
}

// DEVICE:ITEM[:FLAG][=VALUE]; the value only when with_value.
bool parse_item(const std::string& arg, bool with_value, ValueType type, Item* it, std::string* error) {
    std::string spec = arg;
    if (with_value) {
        // The last '=' splits the name from the value, so "a:b=c=5" names "a:b=c" with value 5.
        size_t eq = arg.rfind('=');
        if (eq == std::string::npos) return *error = "'" + arg + "' has no =VALUE", false;
        spec = arg.substr(0, eq);
        if (!parse_value(arg.substr(eq + 1), type, it))
            return *error = "'" + arg.substr(eq + 1) + "' is not a value for " + spec, false;
    }
    // The first colon needs a device before it and something after it. A second colon, if any,
    // starts the flag, which may itself contain colons. "pump::x" passes this check but yields an
    // empty item and fails below.
    size_t c1 = spec.find(':');
    if (c1 == std::string::npos || c1 == 0 || c1 + 1 == spec.size())
        return *error = "'" + spec + "' is not DEVICE:ITEM[:FLAG]", false;
    size_t c2 = spec.find(':', c1 + 1);
    it->text = spec;
    it->device = spec.substr(0, c1);
    it->item = spec.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
    it->flag = c2 == std::string::npos ? "" : spec.substr(c2 + 1);
    if (it->item.empty()) return *error = "'" + spec + "' names no item", false;
    return true;
}

// Without -u, the challenge login takes only the port, so -H is not used then. With -u, the
// password comes from QV_PASSWORD (cut to 255 bytes) or the terminal prompt, and the stack buffer
// is wiped after the login. A successful login is followed by a device-list sync; either failure
// is printed once with host and port and then returned.
int connect_client(QuarvoClient* c, const Options& o) {
    int rc;
    if (o.user.empty()) {
        rc = quarvo_connect_with_challenge(c, o.port);
    } else {
        char password[256] = "";
        const char* env = std::getenv("QV_PASSWORD");
        if (env) {
            std::snprintf(password, sizeof password, "%s", env);
        } else if (plat_read_secret("Password: ", password, sizeof password) != 0) {
            std::fprintf(stderr, "qvctl: no password: set QV_PASSWORD or run on a terminal\n");
            return QUARVO_LOGIN_FAILED;
        }
        rc = quarvo_connect(c, o.host.c_str(), o.port, o.user.c_str(), password);
        std::memset(password, 0, sizeof password);
    }
    if (rc == QUARVO_SUCCESS) rc = quarvo_sync_devicelist(c);
    if (rc != QUARVO_SUCCESS)
        std::fprintf(stderr, "qvctl: %s:%d: %s\n", o.host.c_str(), o.port, quarvo_error_string(rc));
    return rc;
}

// ---- output ----

std::string json_text(const std::string& s) {
    std::string out = "\"";
    for (unsigned char ch : s) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", ch);
            out += buf;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out + "\"";
}

// Floats print with up to 10 significant digits, so 3.14159265358 becomes 3.141592654; integers
// print through %.0f as whole numbers.
std::string number_text(double v, bool is_float) {
    char buf[64];
    if (is_float) std::snprintf(buf, sizeof buf, "%.10g", v);
    else std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
}

// Local wall-clock time as YYYY-MM-DD HH:MM:SS, 19 characters for four-digit years; cmd_poll's
// header indent relies on that width.
std::string timestamp() {
    PlatLocalTime t;
    plat_local_time(&t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    return buf;
}

// One item's outcome as a table cell or a JSON member.
std::string cell(const Result& r, bool is_float) {
    return r.status == QUARVO_SUCCESS ? number_text(r.value, is_float) : "-";
}
// A failed item carries the library's error text instead of a value, so each JSON object has
// exactly one of value or error.
std::string json_item(const Item& it, const Result& r, bool is_float) {
    std::string out = "{\"item\":" + json_text(it.text);
    if (r.status == QUARVO_SUCCESS) return out + ",\"value\":" + number_text(r.value, is_float) + "}";
    return out + ",\"error\":" + json_text(quarvo_error_string(r.status)) + "}";
}

// ---- batches ----

// Queues the items (reads, or writes with their values), flushes and takes
// each result. The flush's code, or 0.
int run_batch(QuarvoClient* c, const std::vector<Item>& items, bool write, bool read_float,
              std::vector<Result>* results) {
    // The reset drops whatever an earlier batch queued, so one client can run batch after batch in
    // poll.
    quarvo_reset(c);
    // Each result starts as its queue call's status. Items that could not be queued keep that
    // error and are not looked up after the flush.
    results->assign(items.size(), Result{});
    for (size_t i = 0; i < items.size(); ++i) {
        const Item& it = items[i];
        const char *d = it.device.c_str(), *n = it.item.c_str(), *f = it.flag.c_str();
        int rc = !write ? (read_float ? quarvo_request_float(c, d, n, f) : quarvo_request_integer(c, d, n, f))
                 : it.is_float ? quarvo_write_float(c, d, n, f, it.value)
                               : quarvo_write_integer(c, d, n, f, static_cast<int>(it.value));
        (*results)[i].status = rc;
    }
    // When the flush fails as a whole, the results still hold only queue statuses, and callers
    // report the flush code instead of the items.
    int rc = quarvo_flush(c);
    if (rc != QUARVO_SUCCESS) return rc;
    for (size_t i = 0; i < items.size(); ++i) {
        Result& r = (*results)[i];
        if (r.status != QUARVO_SUCCESS) continue;  // never queued
        const Item& it = items[i];
        const char *d = it.device.c_str(), *n = it.item.c_str(), *f = it.flag.c_str();
        // A result is looked up with the type it was queued with.
        bool as_float = write ? it.is_float : read_float;
        double fv = 0;
        int iv = 0;
        r.status = as_float ? quarvo_result_float(c, d, n, f, &fv) : quarvo_result_integer(c, d, n, f, &iv);
        // A write reports the value it sent, not one read back; the lookup only confirms its
        // status.
        r.value = write ? it.value : as_float ? fv : iv;
    }
    return 0;
}

int batch_failed(int rc) {
    std::fprintf(stderr, "qvctl: %s\n", quarvo_error_string(rc));
    return 1;
}

// Columns are aligned to the longest item text, and the return is 1 when any item failed, else 0.
// Reads print as floats only with -t float; writes print in the type each value was sent with.
int print_results(const Options& o, const std::vector<Item>& items, const std::vector<Result>& results,
                  bool write) {
    size_t width = 0;
    for (const Item& it : items) width = it.text.size() > width ? it.text.size() : width;
    int status = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        const Item& it = items[i];
        const Result& r = results[i];
        bool is_float = write ? it.is_float : o.type == TYPE_FLOAT;
        if (r.status != QUARVO_SUCCESS) status = 1;
        if (o.json) {
            std::printf("%s\n", json_item(it, r, is_float).c_str());
        } else if (r.status == QUARVO_SUCCESS) {
            std::printf("%-*s  %s%s\n", static_cast<int>(width), it.text.c_str(),
                        number_text(r.value, is_float).c_str(), write ? "  written" : "");
        } else {
            std::printf("%-*s  error: %s\n", static_cast<int>(width), it.text.c_str(),
                        quarvo_error_string(r.status));
        }
    }
    return status;
}

// ---- commands ----

int cmd_devices(QuarvoClient* c, const Options& o) {
    // The table header is printed only without -j; in JSON a device with no description gets null.
    if (!o.json) std::printf("%5s  %-20s %4s  %-12s %s\n", "id", "name", "type", "hardware", "description");
    QuarvoCursor cursor = nullptr;
    for (DeviceInfo* d = quarvo_get_first_device(c, &cursor); d; d = quarvo_get_next_device(c, &cursor)) {
        const char* desc = quarvo_device_get_description(d);
        if (o.json)
            std::printf("{\"id\":%u,\"name\":%s,\"type\":%u,\"hardware\":%s,\"description\":%s}\n", d->id,
                        json_text(quarvo_device_get_name(d)).c_str(), d->type,
                        json_text(quarvo_device_get_hardware(d)).c_str(), desc ? json_text(desc).c_str() : "null");
        else
            std::printf("%5u  %-20s %4u  %-12s %s\n", d->id, quarvo_device_get_name(d), d->type,
                        quarvo_device_get_hardware(d), desc ? desc : "");
    }
    return 0;
}

// A whole-batch failure exits with 1 before anything goes to stdout; otherwise the per-item
// listing decides the status.
int cmd_read_or_write(QuarvoClient* c, const Options& o, const std::vector<Item>& items, bool write) {
    std::vector<Result> results;
    int rc = run_batch(c, items, write, o.type == TYPE_FLOAT, &results);
    if (rc != QUARVO_SUCCESS) return batch_failed(rc);
    return print_results(o, items, results, write);
}

// Each value is right-aligned in its column; a value longer than the width is printed in full and
// shifts the rest of the row right. The flush makes each row appear at once when stdout is a pipe.
void print_poll_row(const Options& o, const std::vector<Item>& items, const std::vector<Result>& results,
                    const std::vector<size_t>& widths) {
    bool is_float = o.type == TYPE_FLOAT;
    std::string line;
    if (o.json) {
        line = "{\"time\":" + json_text(timestamp()) + ",\"items\":[";
        for (size_t i = 0; i < items.size(); ++i)
            line += (i ? "," : "") + json_item(items[i], results[i], is_float);
        line += "]}";
    } else {
        line = timestamp();
        for (size_t i = 0; i < items.size(); ++i) {
            std::string v = cell(results[i], is_float);
            line += "  " + std::string(widths[i] > v.size() ? widths[i] - v.size() : 0, ' ') + v;
        }
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int cmd_poll(QuarvoClient* c, const Options& o, const std::vector<Item>& items) {
    std::vector<size_t> widths;
    // The header is indented by 19 spaces, the width of a timestamp, and each column is at least
    // 10 wide, so an item "a:b" sits right-aligned in 10 columns.
    std::string header = std::string(19, ' ');
    for (const Item& it : items) {
        widths.push_back(it.text.size() > 10 ? it.text.size() : 10);
        header += "  " + std::string(widths.back() - it.text.size(), ' ') + it.text;
    }
    if (!o.json) std::printf("%s\n", header.c_str());
    int status = 0;
    std::vector<Result> results;
    // A count of 0 runs until the process is stopped. The sleep comes only between rounds, so -n 3
    // -i 500 sleeps about 1 s in total besides the three batches.
    for (long round = 0; o.count == 0 || round < o.count; ++round) {
        if (round > 0) plat_sleep_ms(static_cast<unsigned>(o.interval_ms));
        int rc = run_batch(c, items, false, o.type == TYPE_FLOAT, &results);
        if (rc != QUARVO_SUCCESS) return batch_failed(rc);
        // An item that fails in any round makes the exit status 1, even if it succeeds later.
        for (const Result& r : results) status |= r.status != QUARVO_SUCCESS;
        print_poll_row(o, items, results, widths);
    }
    return status;
}

int run(const Options& o) {
    bool write = o.command == "write";
    std::vector<Item> items;
    // All items are parsed before a client exists, so a usage error exits with 2 without
    // connecting or sending anything.
    if (o.command == "read" || o.command == "write" || o.command == "poll") {
        if (o.args.empty()) return usage_error(o.command + " needs at least one item");
        for (const std::string& a : o.args) {
            Item it;
            std::string error;
            if (!parse_item(a, write, o.type, &it, &error)) return usage_error(error);
            items.push_back(it);
        }
    } else if (o.command != "devices") {
        return usage_error("unknown command '" + o.command + "'");
    } else if (!o.args.empty()) {
        return usage_error("devices takes no arguments");
    }
    QuarvoClient* c = quarvo_new();
    if (!c) return batch_failed(QUARVO_SOCKET_CREATION_FAILED);
    // Stays 1 when the connection or the device-list sync fails. Once created, the client is
    // disconnected and deleted on every path.
    int status = 1;
    if (connect_client(c, o) == QUARVO_SUCCESS) {
        if (o.command == "devices") status = cmd_devices(c, o);
        else if (o.command == "poll") status = cmd_poll(c, o, items);
        else status = cmd_read_or_write(c, o, items, write);
    }
    quarvo_disconnect(c);
    quarvo_delete(c);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    int rc = parse_command_line(argc, argv, &o);
    // -1 from help or version becomes exit 0; 2 is a usage error.
    if (rc != 0) return rc < 0 ? 0 : rc;
    return run(o);
}
