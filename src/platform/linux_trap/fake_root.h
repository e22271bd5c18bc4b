// The kernel's side of the simulated PC, as a directory tree that the
// trapped program reads and writes in place of /sys, /proc, /run and /dev
// (KELVAROS_TEST_ROOT): the i8042 driver bound, each PCI function of the
// chipset, the power supply, the ACPI EC when there is one, the lock's and
// the record's /run, the kernel's log, the terminal.
#ifndef KELVAROS_FAKE_ROOT_H
#define KELVAROS_FAKE_ROOT_H

#include <string>

#include "../machine/chipset_model.h"
#include "linux_trap.h"
#include "trap_shared.h"

// Lays the tree out in dir (made when absent; it must be empty): the files
// whose accesses the machine serves are entered into shared. tty is the
// program's terminal, linked as dev/tty. False with the reason in error.
bool fake_root_make(const std::string &dir, const TrapSetup &setup, const ChipsetModel &chipset,
                    const std::string &tty, TrapShared &shared, std::string &error);

// The tree an earlier run on the same machine laid out in dir, for this
// run: its served files entered into shared again, dev/tty this run's
// terminal. False with the reason in error.
bool fake_root_reenter(const std::string &dir, const ChipsetModel &chipset, const std::string &tty,
                       TrapShared &shared, std::string &error);

// A process's own proc/self under the fake root (the program's, its
// guard's: name tells them apart), opened at TRAP_PROC_SELF_FD. False when
// it could not be.
bool fake_root_proc_self(const std::string &dir, const std::string &name);

// Everything under dir, and dir.
void fake_root_remove(const std::string &dir);

// The lock file another kelvaros holds (--other-instance): locked by this
// process until it ends; -1 on failure.
int fake_root_hold_lock(const std::string &dir);

#endif
