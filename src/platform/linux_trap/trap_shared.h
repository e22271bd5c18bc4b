// The block of memory that kelvaros-sim and the trapped Linux program (the
// tool, and its guard after the tool's fork) share: the machine's state and
// what the two sides tell each other. kelvaros-sim makes it (a memfd) and
// powers the machine on in it; the program's processes map it through the
// descriptor they inherit and serve every port instruction from it, so that
// the machine outlives any of them. Plain data only, no pointer.
#ifndef KELVAROS_TRAP_SHARED_H
#define KELVAROS_TRAP_SHARED_H

#include <pthread.h>

#include <cstdint>

#include "../machine/machine_state.h"

// The environment of the program: the descriptor of the block.
extern const char *const TRAP_FD_VARIABLE;

const uint32_t TRAP_MAGIC = 0x4B545031;  // "KTP1"

// Files of the fake root whose writes (and reads) the machine serves.
enum TrapFileKind : uint8_t {
    TRAP_FILE_PCI_CONFIG,      // a function's configuration space (devfn)
    TRAP_FILE_I8042_BIND,      // the i8042 driver's bind ...
    TRAP_FILE_I8042_UNBIND,    // ... and unbind
};

struct TrapFile {
    uint64_t dev, ino;  // as fstat gives them
    TrapFileKind kind;
    uint8_t devfn;
};

const uint32_t TRAP_FILES_MAX = 24;

// Each process's own /proc/self of the fake root: a directory held open at
// this descriptor in every process of the program, which the fake root's
// proc/self leads to through /proc/self/fd (so that the tool and its guard
// each write an oom_score_adj of their own, as on a real system).
const int TRAP_PROC_SELF_FD = 1017;
const uint32_t TRAP_SIGNALS_MAX = 8;
const uint32_t TRAP_CONFIG_TEXT = 8192;
const uint32_t TRAP_PATH_MAX = 1024;
// Bytes on their way into the program's terminal input, oldest first.
const uint32_t TRAP_TYPED_MAX = 256;

// A signal the program gets just before the port access of this number
// (the machine's count, from power-on): the seam for runs killed anywhere.
struct TrapSignalAt {
    uint64_t access;
    int32_t signal;
    uint8_t done;
};

struct TrapShared {
    uint32_t magic = TRAP_MAGIC;
    uint32_t size = sizeof(TrapShared);
    // Held around every use of the machine, by whichever process it is.
    pthread_mutex_t lock;
    int32_t tool_pid = 0;    // the program kelvaros-sim started
    int32_t guard_pid = 0;   // the first process the program forked, its guard
    // Descriptors as the program's processes have them (inherited).
    int32_t trace_fd = -1;   // the --trace file
    int32_t master_fd = -1;  // the terminal's master side: a key the kernel's driver takes goes there
    int32_t notify_fd = -1;  // written at every key wait, read by kelvaros-sim
    char config_text[TRAP_CONFIG_TEXT];  // sim_config_text of the machine
    char root[TRAP_PATH_MAX];            // the fake root

    // The program's signals at accesses, and its guard's SIGKILL.
    TrapSignalAt signal_at[TRAP_SIGNALS_MAX];
    uint32_t signal_at_count = 0;
    uint64_t kill_guard_at = 0;  // 0: never

    // The kernel's side: the i8042 driver bound (its interrupt handler takes
    // what the keyboard sends), and the files whose writes it serves.
    uint8_t driver_bound = 1;
    TrapFile files[TRAP_FILES_MAX];
    uint32_t file_count = 0;

    // Keys: at a key wait the program writes notify_fd and waits for
    // wait_ack to reach wait_seq; kelvaros-sim has then read the terminal up
    // to the wait and typed the next key, or found none. What is typed is
    // queued here too, with whether its codes still go to the keyboard
    // (the script's keys, read now) or went already (one the driver took).
    uint32_t wait_seq = 0, wait_ack = 0;
    uint8_t screen_cleared = 0;  // the program had shown its full screen by the wait
    uint8_t keys_ran_out = 0;
    uint8_t typed[TRAP_TYPED_MAX];
    uint8_t typed_codes[TRAP_TYPED_MAX];
    uint32_t typed_head = 0, typed_len = 0;

    // What the traps cost, for the benchmark.
    uint64_t traps = 0;        // port instructions served
    uint64_t slept_us = 0;     // the program's sleeps, added to the clock

    MachineState machine;
};

#endif
