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
// Real-time priority
// ---------------------------------------------------------------------------

// SCHED_FIFO and locked memory: "" when both were had, else the one line
// that says what was not permitted. realtime_end drops back to the policy
// found before.
std::string realtime_begin();
void realtime_end();

#endif
