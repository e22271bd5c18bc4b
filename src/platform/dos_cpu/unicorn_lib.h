// The emulated CPU's library (Unicorn), loaded by the first --dos-program
// run rather than at start-up: it is most of kelvaros-sim's memory at
// start (about 7 of 8.7 MB), and no native run uses it.
#ifndef KELVAROS_UNICORN_LIB_H
#define KELVAROS_UNICORN_LIB_H

#include <unicorn/unicorn.h>

#include <string>

struct UnicornLib {
    decltype(&::uc_open) open;
    decltype(&::uc_close) close;
    decltype(&::uc_reg_read) reg_read;
    decltype(&::uc_reg_write) reg_write;
    decltype(&::uc_mem_map_ptr) mem_map_ptr;
    decltype(&::uc_mmio_map) mmio_map;
    decltype(&::uc_hook_add) hook_add;
    decltype(&::uc_emu_start) emu_start;
    decltype(&::uc_emu_stop) emu_stop;
    decltype(&::uc_strerror) strerror;
    decltype(&::uc_ctl) ctl;
};

// The library's functions, loaded once and kept; null with the reason in
// error when the library or one of them is missing.
const UnicornLib *unicorn_lib(std::string &error);

#endif
