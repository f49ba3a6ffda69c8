// The host's configuration file, read with the project's strict INI reader.
//
//   [host]            port, listen, plugin_dir, config_dir, challenge,
//                     plugins, client_timeout_ms, max_clients, max_logins,
//                     max_per_address, batch_budget_kb, memory_budget_kb
//   [user NAME]       password (required), access = write | read
//   [network NAME]    type (required); every other key is an option of the
//                     type, checked against its option table once the
//                     plugins are loaded (see main.cpp)
//   [device NAME]     network (required), hardware, id, type, description
//
// Decisions where nothing else fixes the behaviour:
// - Every fault is an error that names the file, the section and the key:
//   an unknown section kind or key, a key before the first section, a
//   section or key given twice, a missing required key, a value out of range.
// - plugin_dir and config_dir default to the file's own directory; relative
//   paths are taken from there. The host then works in config_dir, so that
//   relative file names in network options are taken from there too.
// - challenge is off unless switched on (on/off, yes/no, true/false, 1/0).
// - client_timeout_ms (default 10000, 1 to 3600000): a client that stays
//   silent that long during login or in the middle of an exchange, or does
//   not take the host's bytes for that long, is dropped, so a stalled or
//   hostile client cannot hold its thread for ever.
// - Plugin names are plain names (letters, digits, '_', '-'): a name is
//   joined to plugin_dir, so a path in it would load a library from
//   anywhere.
// - max_clients, max_logins, max_per_address (1 to 65535) and the budgets
//   (batch_budget_kb 1 to 4194304, memory_budget_kb at least the batch
//   budget) bound what clients can make the host hold.
// - Device ids run from 1 to 65535 (0 means "none" to clients). Devices
//   without an id take, in file order, the lowest ids that no device claims
//   explicitly. Device types run from 0 to 255.
// - Device names, descriptions and hardware texts hold at most 255
//   characters: a client cannot take a longer one from the device list.
// - A user named CHALLENGE cannot log in with a password: that name starts
//   the challenge login, so it is refused here.
#include "config.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>

#include "base/qini.h"

namespace {

struct Reader {
    HostConfig* cfg;
    std::vector<std::string> errors;  // in file order; reading goes on after one
    std::set<std::string> sections;        // "kind name" seen
    std::set<std::string> keys;            // keys of the current section
    std::string current;                   // current section text
    enum Kind { NONE, HOST, USER, NETWORK, DEVICE, BAD } kind = NONE;
    bool host_plugins_seen = false;
};

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

bool parse_switch(const std::string& v, bool* out) {
    if (v == "on" || v == "yes" || v == "true" || v == "1") return *out = true, true;
    if (v == "off" || v == "no" || v == "false" || v == "0") return *out = false, true;
    return false;
}

std::string directory_of(const std::string& file) {
    size_t slash = file.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return file.substr(0, slash);
}

std::string resolve(const std::string& base, const std::string& path) {
    std::string p = path.empty() || path == "." ? base : path[0] == '/' ? path : base + "/" + path;
    // "dir/." and "dir/" name dir; plugins join names to it with one slash.
    while (p.size() > 2 && p.compare(p.size() - 2, 2, "/.") == 0) p.resize(p.size() - 2);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

void fail(Reader& r, const std::string& section, const std::string& key, const std::string& what) {
    r.errors.push_back(config_error(r.cfg->file, section, key, what));
}

// Starts a new section; returns false (with an error) when it is not valid.
void begin_section(Reader& r, const std::string& text) {
    r.current = text;
    r.keys.clear();
    std::string t = trim(text);
    size_t blank = t.find_first_of(" \t");
    std::string kind = t.substr(0, blank);
    std::string name = blank == std::string::npos ? "" : trim(t.substr(blank));
    if (kind == "host" && name.empty()) {
        r.kind = Reader::HOST;
    } else if ((kind == "user" || kind == "network" || kind == "device") && !name.empty()) {
        r.kind = kind == "user" ? Reader::USER : kind == "network" ? Reader::NETWORK : Reader::DEVICE;
    } else {
        r.kind = Reader::BAD;
        fail(r, text, "", "unknown section (expected [host], [user NAME], [network NAME] or [device NAME])");
        return;
    }
    if (!r.sections.insert(kind + " " + name).second) {
        r.kind = Reader::BAD;  // its keys are not taken
        fail(r, text, "", "section given twice");
        return;
    }
    HostConfig* c = r.cfg;
    if (r.kind == Reader::USER) {
        if (name == "CHALLENGE") fail(r, text, "", "the user name CHALLENGE is reserved for the challenge login");
        c->users.push_back(UserConfig{name, "", false});
    } else if (r.kind == Reader::NETWORK) {
        c->networks.push_back(NetworkConfig{name, "", {}});
    } else if (r.kind == Reader::DEVICE) {
        DeviceConfig d;
        d.name = name;
        c->devices.push_back(d);
    }
}

std::vector<std::string> words(const std::string& v) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < v.size()) {
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ',')) i++;
        size_t start = i;
        while (i < v.size() && v[i] != ' ' && v[i] != '\t' && v[i] != ',') i++;
        if (i > start) out.push_back(v.substr(start, i - start));
    }
    return out;
}

// The host's limits: false when key is none of them.
bool limit_key(Reader& r, const std::string& sec, const std::string& key, const std::string& value) {
    struct Limit {
        const char* key;
        int HostConfig::*field;
        int max;
    };
    static const Limit limits[] = {
        {"max_clients", &HostConfig::max_clients, 65535},
        {"max_logins", &HostConfig::max_logins, 65535},
        {"max_per_address", &HostConfig::max_per_address, 65535},
        {"batch_budget_kb", &HostConfig::batch_budget_kb, 4194304},
        {"memory_budget_kb", &HostConfig::memory_budget_kb, 2147483647},
    };
    for (const Limit& l : limits) {
        if (key != l.key) continue;
        int n = 0;
        if (!config_parse_int(value, &n) || n < 1 || n > l.max)
            fail(r, sec, key, "'" + value + "' is not a number from 1 to " + std::to_string(l.max));
        else
            r.cfg->*l.field = n;
        return true;
    }
    return false;
}

bool plain_name(const std::string& name) {
    if (name.empty()) return false;
    for (char ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_' && ch != '-') return false;
    return true;
}

// The keys of each kind of section; each fails the reader on a bad key or value.
void host_key(Reader& r, const std::string& sec, const std::string& key, const std::string& value) {
    HostConfig* c = r.cfg;
    int n = 0;
    if (key == "port") {
        if (!config_parse_int(value, &n) || n < 0 || n > 65535)
            return fail(r, sec, key, "'" + value + "' is not a port number (0 to 65535)");
        c->port = n;
    } else if (key == "plugin_dir") {
        c->plugin_dir = value;
    } else if (key == "config_dir") {
        c->config_dir = value;
    } else if (key == "challenge") {
        if (!parse_switch(value, &c->challenge)) return fail(r, sec, key, "'" + value + "' is not on or off");
    } else if (key == "plugins") {
        c->plugins = words(value);
    } else if (key == "client_timeout_ms") {
        if (!config_parse_int(value, &n) || n < 1 || n > 3600000)
            return fail(r, sec, key, "'" + value + "' is not a time-out in milliseconds (1 to 3600000)");
        c->client_timeout_ms = n;
    } else if (key == "listen") {
        c->listen = value;
    } else if (!limit_key(r, sec, key, value)) {
        return fail(r, sec, key,
                    "unknown key (expected port, listen, plugin_dir, config_dir, challenge, plugins, "
                    "client_timeout_ms, max_clients, max_logins, max_per_address, batch_budget_kb or "
                    "memory_budget_kb)");
    }
}

void user_key(Reader& r, const std::string& sec, const std::string& key, const std::string& value) {
    UserConfig& u = r.cfg->users.back();
    if (key == "password") {
        u.password = value;
    } else if (key == "access") {
        if (value == "read") u.read_only = true;
        else if (value == "write") u.read_only = false;
        else return fail(r, sec, key, "'" + value + "' is not read or write");
    } else {
        return fail(r, sec, key, "unknown key (expected password or access)");
    }
}

void device_key(Reader& r, const std::string& sec, const std::string& key, const std::string& value) {
    DeviceConfig& d = r.cfg->devices.back();
    int n = 0;
    if (key == "network") {
        d.network = value;
    } else if (key == "hardware") {
        d.hardware = value;
    } else if (key == "description") {
        d.description = value;
        d.has_description = true;
    } else if (key == "id") {
        if (!config_parse_int(value, &n) || n < 1 || n > 65535)
            return fail(r, sec, key, "'" + value + "' is not a device id (1 to 65535)");
        d.id = n;
    } else if (key == "type") {
        if (!config_parse_int(value, &n) || n < 0 || n > 255)
            return fail(r, sec, key, "'" + value + "' is not a device type (0 to 255)");
        d.type = n;
    } else {
        return fail(r, sec, key, "unknown key (expected network, hardware, id, type or description)");
    }
}

void on_key(const char* section, const char* key_c, const char* value_c, void* user) {
    Reader& r = *static_cast<Reader*>(user);
    std::string sec = section ? section : "";
    std::string key = key_c, value = value_c;
    if (!section) return fail(r, "", key, "key outside of any section");
    if (sec != r.current || r.kind == Reader::NONE) begin_section(r, sec);
    if (r.kind == Reader::BAD) return;
    if (!r.keys.insert(key).second) return fail(r, sec, key, "key given twice");
    switch (r.kind) {
    case Reader::HOST: return host_key(r, sec, key, value);
    case Reader::USER: return user_key(r, sec, key, value);
    case Reader::NETWORK: {
        NetworkConfig& nw = r.cfg->networks.back();
        if (key == "type") nw.type = value;
        else nw.options.emplace_back(key, value);
        return;
    }
    case Reader::DEVICE: return device_key(r, sec, key, value);
    default: return;
    }
}

// Checks what needs the whole file: required keys, references, ids.
void finish(Reader& r) {
    HostConfig* c = r.cfg;
    std::set<std::string> plugins;
    for (const std::string& p : c->plugins) {
        if (!plain_name(p))
            fail(r, "host", "plugins", "'" + p + "' is not a plugin name (letters, digits, '_' and '-' only)");
        else if (!plugins.insert(p).second)
            fail(r, "host", "plugins", "plugin " + p + " is named twice");
    }
    if (c->memory_budget_kb < c->batch_budget_kb) fail(r, "host", "memory_budget_kb", "smaller than batch_budget_kb");
    for (const UserConfig& u : c->users)
        if (r.sections.count("user " + u.name) && u.password.empty())
            fail(r, "user " + u.name, "password", "missing (every user needs a password)");
    std::set<std::string> networks;
    for (const NetworkConfig& n : c->networks) {
        if (n.type.empty()) fail(r, "network " + n.name, "type", "missing (the network type name)");
        networks.insert(n.name);
    }
    std::set<int> taken;
    for (const DeviceConfig& d : c->devices) {
        std::string sec = "device " + d.name;
        // Clients take these texts with at most 255 characters.
        if (d.name.size() > 255) fail(r, sec, "", "device name longer than 255 characters");
        if (d.hardware.size() > 255) fail(r, sec, "hardware", "longer than 255 characters");
        if (d.description.size() > 255) fail(r, sec, "description", "longer than 255 characters");
        if (d.network.empty()) fail(r, sec, "network", "missing (the name of a [network ...] section)");
        else if (!networks.count(d.network)) fail(r, sec, "network", "no section [network " + d.network + "]");
        if (d.id != 0 && !taken.insert(d.id).second)
            fail(r, sec, "id", std::to_string(d.id) + " is already the id of another device");
    }
    int next = 1;
    for (DeviceConfig& d : c->devices) {
        if (d.id != 0) continue;
        while (taken.count(next)) next++;
        if (next > 65535) return fail(r, "device " + d.name, "id", "no free device id left");
        d.id = next;
        taken.insert(next);
    }
}

}  // namespace

std::string config_error(const std::string& file, const std::string& section, const std::string& key,
                         const std::string& what) {
    std::string s = file + ":";
    if (!section.empty()) s += " [" + section + "]";
    if (!key.empty()) s += " " + key;
    return s + ": " + what;
}

bool config_parse_int(const std::string& text, int* out) {
    if (text.empty()) return false;
    const char* p = text.c_str();
    if (*p == '+' || *p == '-') p++;
    if (*p < '0' || *p > '9') return false;
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

namespace {

// config_check over what read(handler, user, error) reports (the file or
// its bytes); path names the file in messages and anchors relative folders.
template <typename Read>
int check_with(const std::string& path, HostConfig* out, std::vector<std::string>* errors, Read read) {
    *out = HostConfig{};
    out->file = path;
    Reader r;
    r.cfg = out;
    QiniError* qe = nullptr;
    int rc = read(on_key, &r, &qe);
    if (rc == QINI_OPEN_FAILED) {
        errors->push_back(path + ": cannot be opened");
        return 1;
    }
    if (rc != QINI_OK) {
        // The reader's own fault comes first: what it read before may be cut.
        r.errors.insert(r.errors.begin(), path + ": " + (qe && qe->message ? qe->message : "syntax error"));
        qini_error_free(qe);
    } else {
        finish(r);
    }
    errors->insert(errors->end(), r.errors.begin(), r.errors.end());
    if (!r.errors.empty()) return 1;
    std::string base = directory_of(path);
    out->plugin_dir_given = !out->plugin_dir.empty();
    out->plugin_dir = resolve(base, out->plugin_dir);
    out->config_dir = resolve(base, out->config_dir);
    return 0;
}

}  // namespace

int config_check(const std::string& path, HostConfig* out, std::vector<std::string>* errors) {
    return check_with(path, out, errors, [&path](qini_handler h, void* user, QiniError** e) {
        return qini_read(path.c_str(), h, user, e);
    });
}

int config_check_text(const std::string& path, std::string_view text, HostConfig* out,
                      std::vector<std::string>* errors) {
    return check_with(path, out, errors, [text](qini_handler h, void* user, QiniError** e) {
        return qini_read_text(text.data(), text.size(), h, user, e);
    });
}

int config_load(const std::string& path, HostConfig* out, std::string* error) {
    std::vector<std::string> errors;
    if (config_check(path, out, &errors) == 0) return 0;
    *error = errors.front();
    return 1;
}
