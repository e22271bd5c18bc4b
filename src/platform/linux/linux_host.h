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

// The lock file under <root>/run, held until the process ends.
enum LockResult { LOCK_TAKEN, LOCK_BUSY, LOCK_UNAVAILABLE };
LockResult instance_lock(const std::string &root, std::string *detail);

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
    bool writes_flash = false;  // a flash, not a backup or compare
    RunPhase phase = PHASE_BEFORE_DOWNLOAD;
    bool i8042_taken = false;   // unbound by the run (not lent for a key wait)
    int gpe = -1;               // the EC's GPE the run masked, else -1
};

// The record as text (one line a field) and back: false for a text that
// is no record.
std::string state_text(const StateRecord &record);
bool state_parse(const std::string &text, StateRecord *record);

// <root>/run/kelvaros.state: written in one step (a new file renamed over
// the old), so that a kill leaves the old record or the new one.
bool state_write(const std::string &root, const StateRecord &record);
bool state_read(const std::string &root, StateRecord *record);
void state_remove(const std::string &root);

// Gives back what a run that ended without doing so had taken, as far as
// its phase allows: the GPE unmasked, the i8042 driver bound again unless
// the burner may still run (a driver bound already, a GPE unmasked
// already, are no failure). Leaves in
// record what is left and returns what was done, in words for a line
// ("the i8042 driver bound again, the EC's GPE 0x10 unmasked"); "" when
// nothing was.
std::string state_give_back(const std::string &root, StateRecord *record);

// The words for where a dead run stood and what the controller may be
// doing now ("while the burner ran: the flash may be half written, ...").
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
