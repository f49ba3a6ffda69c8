// The INI database: parse the bytes as a loaded file would be, write the
// result out and parse that again (a saved database must load back the same),
// and load the bytes from a file, then keep that file beside and save over
// it: the kept file holds the bytes, and the saved file loads back to what
// was loaded, whether or not the load was complete (nothing readable lost).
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

std::string read_all(const std::string& path) {
    std::string s;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

void load_keep_save(const std::string& path, const uint8_t* data, size_t size) {
    pd_ini* loaded = pd_ini_new();
    pd_ini* back = pd_ini_new();
    pd_error* err = nullptr;
    pd_ini_detail d{};
    int rc = pd_ini_load_detail(loaded, path.c_str(), &err, &d);
    if (err) pd_error_free(err);
    if ((rc == PD_OK) != (d.line == 0)) __builtin_trap(); // a parse failure names its line
    char* kept = nullptr;
    if (pd_ini_keep_file(path.c_str(), &kept) != 0) __builtin_trap();
    if (read_all(kept) != std::string(reinterpret_cast<const char*>(data), size)) __builtin_trap();
    std::free(kept);
    if (pd_ini_save(loaded, path.c_str(), nullptr) != PD_OK) __builtin_trap();
    if (pd_ini_load(back, path.c_str(), nullptr) != PD_OK || dump(back) != dump(loaded)) __builtin_trap();
    pd_ini_free(back);
    pd_ini_free(loaded);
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
    std::remove((path + ".bad").c_str());
    if (qvfuzz::write_file(path, data, size)) load_keep_save(path, data, size);
    return 0;
}
