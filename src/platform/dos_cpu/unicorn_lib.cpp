#include "unicorn_lib.h"

#include <dlfcn.h>

namespace {

#define KELVAROS_STR2(x) #x
#define KELVAROS_STR(x) KELVAROS_STR2(x)
// The major version of the headers built against names the library.
const char LIBRARY[] = "libunicorn.so." KELVAROS_STR(UC_API_MAJOR);

template <typename F>
bool find(void *library, const char *name, F &function, std::string &error)
{
    function = reinterpret_cast<F>(dlsym(library, name));
    if (function == nullptr)
        error = std::string(LIBRARY) + " has no " + name;
    return function != nullptr;
}

}  // namespace

const UnicornLib *unicorn_lib(std::string &error)
{
    static UnicornLib lib;
    static bool loaded = false;
    static std::string why;
    if (!loaded && why.empty()) {
        void *library = dlopen(LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char *text = dlerror();
            why = text != nullptr ? text : LIBRARY;
        } else {
            loaded = find(library, "uc_open", lib.open, why) &&
                     find(library, "uc_close", lib.close, why) &&
                     find(library, "uc_reg_read", lib.reg_read, why) &&
                     find(library, "uc_reg_write", lib.reg_write, why) &&
                     find(library, "uc_mem_map_ptr", lib.mem_map_ptr, why) &&
                     find(library, "uc_mmio_map", lib.mmio_map, why) &&
                     find(library, "uc_hook_add", lib.hook_add, why) &&
                     find(library, "uc_emu_start", lib.emu_start, why) &&
                     find(library, "uc_emu_stop", lib.emu_stop, why) &&
                     find(library, "uc_strerror", lib.strerror, why) &&
                     find(library, "uc_ctl", lib.ctl, why);
        }
    }
    error = why;
    return loaded ? &lib : nullptr;
}
