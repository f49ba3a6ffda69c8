// The INI database: parse the bytes as a loaded file would be, write the
// result out and parse that again (a saved database must load back the same),
// and load the bytes from a file.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_util.h"
#include "networks/db/pd_ini.h"

namespace {

std::string dump(pd_ini* db) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    if (!f) return {};
    pd_ini_write(db, f);
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pd_ini* db = pd_ini_new();
    if (!db) return 0;
    int rc = pd_ini_parse(db, reinterpret_cast<const char*>(data), size);
    // Lookups through the index find the first section of a name and the
    // first entry of a key in it.
    for (pd_ini_section* s = db->sections; s; s = s->next) {
        pd_ini_section* first = db->sections;
        while (std::strcmp(first->name, s->name) != 0) first = first->next;
        for (pd_ini_entry* e = s->entries; e; e = e->next) {
            const char* v = pd_ini_get(db, s->name, e->key);
            if (first == s) {
                pd_ini_entry* match = s->entries;
                while (std::strcmp(match->key, e->key) != 0) match = match->next;
                if (v != match->value) __builtin_trap();
            }
            (void)pd_ini_get_int(db, s->name, e->key, 0);
            (void)pd_ini_get_double(db, s->name, e->key, 0);
        }
    }
    if (rc == PD_OK) {
        std::string first = dump(db);
        pd_ini* again = pd_ini_new();
        if (again) {
            (void)pd_ini_parse(again, first.data(), first.size());
            if (dump(again) != first) __builtin_trap();
            pd_ini_free(again);
        }
    }
    pd_ini_free(db);

    std::string path = qvfuzz::temp_dir() + "/in.db";
    if (qvfuzz::write_file(path, data, size)) {
        pd_ini* loaded = pd_ini_new();
        pd_error* err = nullptr;
        (void)pd_ini_load(loaded, path.c_str(), &err);
        if (err) pd_error_free(err);
        pd_ini_free(loaded);
    }
    return 0;
}
