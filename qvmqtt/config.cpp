// Reading qvmqtt.ini: each key line is checked as it comes; problems are
// collected so that one run shows them all.
#include "qvmqtt/config.h"

#include <sstream>

#include "base/daemon_port.h"
#include "base/qini.h"
#include "base/text.h"

namespace qvmqtt {

namespace {

// Reader carries the Config being filled and the shared error list through qini's void* user
// pointer. error() formats each problem as one line such as "[poll fast] interval_ms: not a number
// from 10 to 86400000".
struct Reader {
    Config* cfg;
    std::vector<std::string>* errors;
    void error(const std::string& section, const std::string& key, const std::string& what) {
        errors->push_back("[" + section + "] " + key + ": " + what);
    }
};

// Only a result of 1 from text_to_long_in_range counts as accepted; any other result is treated as
// a rejected value.
bool number_in(const char* v, long lo, long hi, long* out) { return text_to_long_in_range(v, lo, hi, out) == 1; }

// Splits the value on whitespace. Good names are appended even when other words fail, and each bad
// word gets its own error. Because it appends, a repeated items key adds to the list already
// there.
bool item_list(Reader* r, const std::string& section, const char* value, std::vector<ItemName>* out) {
    std::istringstream in(value);
    std::string word;
    bool ok = true;
    while (in >> word) {
        ItemName n;
        if (parse_item_name(word, &n)) out->push_back(n);
        else r->error(section, "items", "'" + word + "' is not DEVICE:ITEM[:FLAG]"), ok = false;
    }
    return ok;
}

void host_key(Reader* r, const std::string& k, const char* v) {
    Config* c = r->cfg;
    if (k == "address") c->host_address = v;
    else if (k == "port") {
        // A result of 0 is taken as a rejected port, so the text "0" is reported as an error as
        // well.
        c->host_port = port_from_text(v, 0);
        if (c->host_port == 0) r->error("host", k, "not a port number");
    } else if (k == "user") c->host_user = v;
    else if (k == "password") c->host_password = v;
    else r->error("host", k, "unknown key");
}

void broker_key(Reader* r, const std::string& k, const char* v) {
    Config* c = r->cfg;
    long n = 0;
    if (k == "host") c->broker_host = v;
    else if (k == "port") {
        c->broker_port = port_from_text(v, 0);
        if (c->broker_port == 0) r->error("broker", k, "not a port number");
    } else if (k == "client_id") c->client_id = v;
    else if (k == "user") c->broker_user = v;
    else if (k == "password") c->broker_password = v;
    else if (k == "cafile") c->cafile = v;
    else if (k == "certfile") c->certfile = v;
    else if (k == "keyfile") c->keyfile = v;
    else if (k == "keepalive" && number_in(v, 5, 65535, &n)) c->keepalive = static_cast<int>(n);
    else if (k == "keepalive") r->error("broker", k, "not a number of seconds from 5 to 65535");
    else if (k == "prefix") c->prefix = v;
    else r->error("broker", k, "unknown key");
}

void poll_key(Reader* r, PollGroup* p, const std::string& k, const char* v) {
    std::string section = "poll " + p->name;
    if (k == "interval_ms") {
        if (!number_in(v, 10, 86400000, &p->interval_ms)) r->error(section, k, "not a number from 10 to 86400000");
    } else if (k == "max_age_ms") {
        if (!number_in(v, 0, 86400000, &p->max_age_ms)) r->error(section, k, "not a number from 0 to 86400000");
    } else if (k == "type") {
        std::string t = v;
        // "float" sets is_float to true and "int" sets it to false; anything else leaves the
        // default unchanged.
        if (t == "float" || t == "int") p->is_float = t == "float";
        else r->error(section, k, "must be float or int");
    } else if (k == "items") {
        item_list(r, section, v, &p->items);
    } else {
        r->error(section, k, "unknown key");
    }
}

// Sections with the same name merge into one group. The pointer returned into the vector stays
// valid only until the next push_back, and poll_key is finished with it before on_key runs again.
PollGroup* poll_group(Config* c, const std::string& name) {
    for (PollGroup& p : c->polls)
        if (p.name == name) return &p;
    c->polls.push_back(PollGroup{});
    c->polls.back().name = name;
    return &c->polls.back();
}

void on_key(const char* section, const char* key, const char* value, void* user) {
    Reader* r = static_cast<Reader*>(user);
    // A null section becomes "", so a key before any section header ends in the "unknown section
    // or key" error. A bare "[poll ]" (size 5) is rejected the same way.
    std::string s = section ? section : "", k = key;
    long n = 0;
    if (s == "host") host_key(r, k, value);
    else if (s == "broker") broker_key(r, k, value);
    else if (s.rfind("poll ", 0) == 0 && s.size() > 5) poll_key(r, poll_group(r->cfg, s.substr(5)), k, value);
    else if (s == "write" && k == "items") item_list(r, s, value, &r->cfg->writable);
    else if (s == "bridge" && k == "reconnect_max_ms" && number_in(value, 100, 3600000, &n)) r->cfg->reconnect_max_ms = n;
    else if (s == "bridge" && k == "reconnect_max_ms") r->error(s, k, "not a number from 100 to 3600000");
    else r->error(s, k, "unknown section or key");
}

void check(Config* c, std::vector<std::string>* errors) {
    // Example: "home/" fails for its trailing '/', and "a/+/b" fails for its wildcard.
    if (c->prefix.empty() || c->prefix.find_first_of("+#") != std::string::npos || c->prefix.back() == '/')
        errors->push_back("[broker] prefix: must be a topic without wildcards or a trailing '/'");
    if (c->polls.empty() && c->writable.empty()) errors->push_back("nothing to do: no [poll NAME] and no [write] items");
    for (const PollGroup& p : c->polls)
        if (p.items.empty()) errors->push_back("[poll " + p.name + "] has no items");
    if (c->certfile.empty() != c->keyfile.empty()) errors->push_back("[broker] certfile and keyfile go together");
    // The fallback port is filled in last, after the checks, so an unset port is never reported as
    // an error.
    if (c->host_port == 0) c->host_port = daemon_port_from_env();
}

// What the reader's result rc (and error e) leaves of a load.
bool settle(const std::string& path, int rc, QiniError* e, Config* out, std::vector<std::string>* errors) {
    // qini_error_free is called on every path. check runs only when the whole file was read, and
    // the result is true only when no error was collected at all, including the per-key errors
    // from the callbacks.
    if (rc == QINI_OPEN_FAILED) errors->push_back(path + ": cannot be opened");
    else if (rc != QINI_OK) errors->push_back(path + ": " + (e && e->message ? e->message : "malformed line"));
    qini_error_free(e);
    if (rc == QINI_OK) check(out, errors);
    return errors->empty();
}

}  // namespace

bool load_config(const std::string& path, Config* out, std::vector<std::string>* errors) {
    Reader r{out, errors};
    QiniError* e = nullptr;
    int rc = qini_read(path.c_str(), on_key, &r, &e);
    return settle(path, rc, e, out, errors);
}

// Uses the same callbacks as load_config; path appears only in the error texts.
bool load_config_text(const std::string& path, std::string_view text, Config* out,
                      std::vector<std::string>* errors) {
    Reader r{out, errors};
    QiniError* e = nullptr;
    int rc = qini_read_text(text.data(), text.size(), on_key, &r, &e);
    return settle(path, rc, e, out, errors);
}

}  // namespace qvmqtt
