// The INI database: parse the bytes as a loaded file would be, write the
// result out and parse that again: what was loaded, whether or not the load
// was complete, saves to text that loads back the same (nothing readable
// lost), and a parse failure names its line. (Keeping the file beside and
// the safe save are file work, left to the normal tests.)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "networks/db/pd_ini.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

#ifdef _WIN32
// Windows has no stream in memory: the text goes through a file of the
// harness's temporary directory.
std::string dump(pd_ini* db) {
    static const std::string path = qvfuzz::temp_dir() + "/dump.ini";
    FILE* f = std::fopen(path.c_str(), "w+b");
    if (!f) return {};
    pd_ini_write(db, f);
    std::string s;
    char chunk[4096];
    std::rewind(f);
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) s.append(chunk, n);
    std::fclose(f);
    return s;
}
#else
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
#endif

// Lookups through the index find the first section of a name and the
// first entry of a key in it.
void look_up_all(pd_ini* db) {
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pd_ini* db = pd_ini_new();
    if (!db) return 0;
    pd_ini_detail d{};
    int rc = pd_ini_parse_detail(db, reinterpret_cast<const char*>(data), size, &d);
    if (rc == PD_ERR_MEMORY) {
        pd_ini_free(db);
        return 0;
    }
    if ((rc == PD_OK) != (d.line == 0)) __builtin_trap();
    look_up_all(db);
    std::string first = dump(db);
    pd_ini* again = pd_ini_new();
    if (again) {
        if (pd_ini_parse(again, first.data(), first.size()) != PD_OK || dump(again) != first) __builtin_trap();
        pd_ini_free(again);
    }
    pd_ini_free(db);
    return 0;
}
