// The kernel's side of a real PC: its drivers of the tool's ports, the
// power supply, the one-instance lock and the scheduler. Every file is
// read and written under a root directory: "" on a real system, a fake
// sysfs/procfs tree under a test's own directory in the tests.
#ifndef KELVAROS_LINUX_HOST_H
#define KELVAROS_LINUX_HOST_H

#include <string>

// The environment variable that moves the root, read by the tests alone.
extern const char *const HOST_ROOT_VARIABLE;

// The root in use: the variable's value, or "" when it is not set.
const std::string &host_root();

// ---------------------------------------------------------------------------
// The kernel's i8042 driver
// ---------------------------------------------------------------------------

// True when the driver is bound to the i8042 platform device.
bool i8042_bound(const std::string &root);

// Takes the controller from the driver: "" when done, else the refusal
// line (cause and remedy).
std::string i8042_unbind(const std::string &root);

// Gives it back: "" when done, else a line saying how to do it by hand.
std::string i8042_bind(const std::string &root);

// ---------------------------------------------------------------------------
// The kernel's ACPI EC driver
// ---------------------------------------------------------------------------

// What shows that the ACPI EC driver owns 0x62/0x66, in words for the
// refusal; "" when nothing does.
std::string ec_owner(const std::string &root);

// The EC's general-purpose event: from the ECDT, else from a _GPE integer
// in the DSDT or an SSDT. -1 when none is found.
int ec_gpe_number(const std::string &root);

// The EC's GPE as /sys/firmware/acpi/interrupts shows it.
enum GpeState { GPE_ABSENT, GPE_MASKED, GPE_UNMASKED };
GpeState gpe_state(const std::string &root, int number);

// The EC's GPE masked for the run and unmasked again at its end (unless it
// was masked already). Returns "" or a line saying what could not be done.
struct GpeQuiet {
    int number = -1;
    bool masked_by_us = false;
};
std::string gpe_quiesce(const std::string &root, int number, GpeQuiet *quiet);
std::string gpe_restore(const std::string &root, GpeQuiet *quiet);

// ---------------------------------------------------------------------------
// Power
// ---------------------------------------------------------------------------

// "" when the machine has no battery or runs on external power, else what
// shows that it runs on its battery.
std::string on_battery(const std::string &root);

// ---------------------------------------------------------------------------
// One instance
// ---------------------------------------------------------------------------

// The lock of one instance, held until the process and every process that
// inherited it (the guard) have ended. Two parts, both needed: an abstract
// Unix socket's name, which no file operation can remove or replace, and a
// flock on <root>/run/kelvaros.lock, the lock's visible name (it holds the
// holder's pid), checked after the flock to still name the locked file.
// Removing the file therefore lets no second run in. LOCK_UNAVAILABLE:
// either part cannot be had at all (a read-only /run, a file in the way);
// detail says why, or for LOCK_BUSY who holds it.
enum LockResult { LOCK_TAKEN, LOCK_BUSY, LOCK_UNAVAILABLE };
LockResult instance_lock(const std::string &root, std::string *detail);

// This process's hold of the lock let go (the guard's, once the tool has
// told it that nothing is left to do: the tool's own hold lasts until it
// ends).
void instance_lock_release();

// ---------------------------------------------------------------------------
// Processes
// ---------------------------------------------------------------------------

// A process's start time (field 22 of /proc/PID/stat, clock ticks since
// boot): with the pid, what names one process for good. 0 when there is no
// such process. Read from the kernel's own /proc, never under a test root:
// whether a process lives is the kernel's word alone.
unsigned long long process_start(long pid);

// Whether the process that had this pid and start time still runs (start
// 0: unknown, as in a record of an earlier version: the pid alone counts).
bool process_alive(long pid, unsigned long long start);

// ---------------------------------------------------------------------------
// The state record: what a run has taken, beside the lock
// ---------------------------------------------------------------------------

// Where the run stands with the controller. A record left in /run by a run
// that died tells the next one what to give back, and whether the
// controller may still run the burner (whose ports the i8042 driver's start
// would talk into).
enum RunPhase {
    PHASE_BEFORE_DOWNLOAD,  // the controller runs its own firmware
    PHASE_BURNER,           // from the download on: the burner may run
    PHASE_FINISHED,         // the burner was told to finish: own firmware again
};

struct StateRecord {
    long pid = 0;
    unsigned long long start = 0;  // the tool's start time (process_start)
    bool writes_flash = false;     // a flash or an update, not a backup or compare
    RunPhase phase = PHASE_BEFORE_DOWNLOAD;
    bool i8042_taken = false;      // unbound by the run (not lent for a key wait)
    int gpe = -1;                  // the EC's GPE the run masked, else -1
    long guard = 0;                // the guard process, 0 before it runs
    unsigned long long guard_start = 0;
    // What a process that outlives the run needs to finish it through the
    // burner (its guard, or the next run when the guard died too).
    bool accepted = false;         // the loader took the burner code
    bool erase_sent = false;       // the erase went out: no whole firmware until a verify
    int ctr = -1;                  // the command byte at the start of the run, -1 unknown
    std::string mode;              // "flash", "update", "backup", "compare"; "" unknown
    std::string fw_file;           // the FW-File, an absolute path ("" none)
    std::string saved;             // an update's whole copy of the old flash ("" none)
    bool left = false;             // the run ended and left the burner running on purpose
};

// The record as text (one "key value" line a field) and back: false for a
// text that is no record (a key it needs missing, a value out of range).
// Lines it does not know are passed over, so that a later version may add
// some.
std::string state_text(const StateRecord &record);
bool state_parse(const std::string &text, StateRecord *record);

// <root>/run/kelvaros.state, whole or not at all: written into a new file
// beside it, flushed to the disk and renamed over the old one, so that a
// kill or a full disk leaves the old record or the new one, never part of
// one, and no half-made file. 0, or the errno of what failed.
int state_write(const std::string &root, const StateRecord &record);
bool state_read(const std::string &root, StateRecord *record);
void state_remove(const std::string &root);

// Whether the run or the guard that a record names still runs: its words
// ("process 42", "its guard, process 43"), else "".
std::string state_owner_alive(const StateRecord &record);

// Gives back what a run that ended without doing so had taken, as far as
// its phase allows: the GPE unmasked, the i8042 driver bound again unless
// the burner may still run (a driver bound already, a GPE unmasked
// already, are no failure). before_bind runs before every bind (the
// controller drained and the held keys let out); a bind that fails is
// tried once more after it, and one that still fails is left in the
// record, for the next run to try again. Leaves in record what is left and
// returns what was done, in words for a line ("the i8042 driver bound
// again, the EC's GPE 0x10 unmasked"); "" when nothing was.
std::string state_give_back(const std::string &root, StateRecord *record, void (*before_bind)());

// The i8042 driver bound, with before_bind before each try and a second
// try after a failure: "" when bound, else the line of the last failure.
std::string i8042_bind_twice(const std::string &root, void (*before_bind)());

// The words for where a dead run stood and what the controller may be
// doing now ("while the burner ran, its erase sent: the flash holds no
// whole firmware").
std::string state_phase_words(const StateRecord &record);

// One line into the kernel's log (<root>/dev/kmsg), as a warning.
void kernel_log(const std::string &root, const std::string &line);

// ---------------------------------------------------------------------------
// The OOM killer
// ---------------------------------------------------------------------------

// The process made the OOM killer's last choice (oom_score_adj -1000):
// "" when done, else a line saying it was not. oom_protect_end puts the
// value found before back.
std::string oom_protect_begin(const std::string &root);
void oom_protect_end(const std::string &root);

// ---------------------------------------------------------------------------
// Real-time priority
// ---------------------------------------------------------------------------

// SCHED_FIFO and locked memory: "" when both were had, else the one line
// that says what was not permitted. realtime_end drops back to the policy
// found before.
std::string realtime_begin();
void realtime_end();

#endif
