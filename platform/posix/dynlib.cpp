// Run-time loading of shared libraries over dlopen.
#include "../dynlib.h"

#include <string>

#include <dlfcn.h>

namespace {
// dlerror() text is cleared when read, so keep a copy per thread.
thread_local std::string last_error;

void remember_error(const char* fallback) {
    const char* e = dlerror();
    last_error = e ? e : fallback;
}
}  // namespace

extern "C" {

void* plat_dynlib_open(const char* path) {
    last_error.clear();
    if (!path) {
        last_error = "no library path";
        return nullptr;
    }
    // RTLD_LOCAL keeps one plugin's symbols from resolving another's.
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) remember_error("library could not be loaded");
    return lib;
}

void* plat_dynlib_symbol(void* lib, const char* name) {
    last_error.clear();
    if (!lib || !name) {
        last_error = "no library or symbol name";
        return nullptr;
    }
    dlerror();
    void* sym = dlsym(lib, name);
    if (!sym) remember_error("symbol not found");
    return sym;
}

const char* plat_dynlib_error(void) { return last_error.c_str(); }

void plat_dynlib_close(void* lib) {
    if (lib) dlclose(lib);
}

int plat_dynlib_pin_self(void) { return 0; }
}
