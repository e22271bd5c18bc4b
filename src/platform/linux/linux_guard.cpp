// Sharing a real PC with the kernel: what is checked before the tool's
// first port access, what is taken from the kernel's drivers for the run,
// and how all of it is given back on every way out.
#include <cstdio>
#include <string>

#include "../../hostif/ports.h"
#include "../common/run_signals.h"
#include "../common/term_view.h"
#include "linux_backend.h"
#include "linux_host.h"

namespace {

// A kernel booted without "quiet" writes its messages about the keyboard's
// ports and devices onto the console some time after a bind or an unbind
// (the keyboard is probed again): so long the live view paints the whole
// screen over them.
const uint32_t KERNEL_MESSAGES_MS = 2000;

bool run_flashes = true;   // from the command line: a flash, not a backup
bool risk_accepted = false;
bool checked = false;      // the checks of the first port access are done
// The kernel's i8042 driver over the run. Looked at once, at the first
// access to the controller: every access comes this way.
enum I8042State {
    I8042_UNSEEN,   // not looked at yet
    I8042_ABSENT,   // not bound when looked at: nothing to take or give
    I8042_TAKEN,    // unbound by the tool, to be bound again
    I8042_LENT,     // bound again for a key wait: taken at the next access
};
I8042State i8042 = I8042_UNSEEN;
bool realtime = false;
GpeQuiet gpe;
std::string notes;         // lines for standard error at the end

void note(const std::string &line)
{
    if (!line.empty())
        notes += line + "\n";
}

[[noreturn]] void refuse(const std::string &line) { linux_finish(1, line.c_str()); }

// A byte that the kernel's EC driver writes to 0x62/0x66 while the burner
// runs lands in the burner's command stream.
void check_ec_driver()
{
    std::string owner = ec_owner(host_root());
    if (owner.empty())
        return;
    if (!risk_accepted)
        refuse("kelvaros: the kernel's ACPI EC driver owns ports 0x62/0x66 (" + owner +
               "); a byte it writes there while the burner runs lands in the burner's commands and can "
               "corrupt the flash, so the burner is not started.\n"
               "kelvaros: remedies: run KELVAROS.COM from a DOS boot disk, or boot Linux with acpi=off "
               "(no ACPI EC driver); --accept-risk starts the burner all the same");
    int number = ec_gpe_number(host_root());
    if (number < 0) {
        note("kelvaros: the ACPI EC driver's ports taken by --accept-risk; its GPE was not found, so "
             "its events were not masked");
        return;
    }
    std::string failed = gpe_quiesce(host_root(), number, &gpe);
    if (!failed.empty()) {
        note(failed);
        return;
    }
    char line[160];
    std::snprintf(line, sizeof line,
                  "kelvaros: the ACPI EC driver's ports taken by --accept-risk; its GPE 0x%02X was masked "
                  "for the run",
                  unsigned(number));
    note(line);
}

void check_power()
{
    if (!run_flashes)
        return;
    std::string why = on_battery(host_root());
    if (why.empty())
        return;
    if (!risk_accepted)
        refuse("kelvaros: the machine runs on its battery (" + why +
               "): connect the power adapter before flashing (--accept-risk flashes all the same)");
    note("kelvaros: on battery power, taken by --accept-risk");
}

bool is_kbc_port(uint16_t port) { return port == KBC_DATA || port == KBC_STATUS; }

}  // namespace

void linux_set_run(bool flash, bool accept_risk)
{
    run_flashes = flash;
    risk_accepted = accept_risk;
}

void linux_check_instance()
{
    std::string detail;
    if (instance_lock(host_root(), &detail) == LOCK_BUSY)
        refuse("kelvaros: another kelvaros is running (" + detail + "); wait for it to end");
    // Without /run to write (an ordinary user) there is no lock, and no
    // port access either: the permission refusal follows.
}

void linux_before_port(uint16_t port)
{
    if (!checked) {
        checked = true;
        // The instance was checked by main, before the run.
        check_power();
        check_ec_driver();
    }
    if (!is_kbc_port(port) || i8042 == I8042_TAKEN || i8042 == I8042_ABSENT)
        return;
    if (i8042 == I8042_UNSEEN && !i8042_bound(host_root())) {
        i8042 = I8042_ABSENT;
        return;
    }
    std::string failed = i8042_unbind(host_root());
    if (!failed.empty()) {
        i8042 = I8042_ABSENT;  // still the kernel's: nothing to give back
        refuse(failed);
    }
    i8042 = I8042_TAKEN;
    term_view_repaint_for(KERNEL_MESSAGES_MS);
}

bool linux_i8042_lent() { return i8042 == I8042_LENT; }

void linux_key_wait()
{
    // The operator may answer on the keyboard this controller serves.
    if (i8042 != I8042_TAKEN)
        return;
    std::string failed = i8042_bind(host_root());
    if (failed.empty())
        i8042 = I8042_LENT;
    else
        note(failed);  // still the tool's: the end of the run tries again
    term_view_repaint_for(KERNEL_MESSAGES_MS);
}

void linux_download_begins()
{
    run_signals_hold();
    note(realtime_begin());
    realtime = true;
}

void linux_give_back()
{
    if (realtime)
        realtime_end();
    realtime = false;
    if (i8042 == I8042_TAKEN)
        note(i8042_bind(host_root()));
    i8042 = I8042_ABSENT;
    note(gpe_restore(host_root(), &gpe));
}

const std::string &linux_notes() { return notes; }
