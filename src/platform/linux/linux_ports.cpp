// Port I/O on Linux: permission asked for just before the first change to
// the machine (the first PCI configuration write or port access), never
// before, so that an /I run and the usage text work without it. A run that
// needs the ports and is sure to be refused them is told so before its
// screen is drawn, from what the kernel shows of the process.
#include <sys/io.h>
#include <signal.h>
#include <setjmp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../../maps/pci_regs.h"
#include "../../maps/ports.h"
#include "linux_backend.h"
#include "linux_host.h"

#include <string>

bool linux_in_critical = false;

namespace {

// The ports the tool uses, and nothing else: 0x60-0x66 (both controller
// interfaces), 0x80 (the delay) and 0x142E (MCP79). ioperm covers ports
// below 0x400; 0x142E needs iopl(3), asked for only on a board that uses it.
const uint16_t LOW_FIRST = KBC_DATA;
const uint16_t LOW_COUNT = EC_STATUS - KBC_DATA + 1;

bool ports_needed = false;  // the run goes to the controller (not /I)
bool low_granted = false;
bool high_granted = false;

bool is_low(uint16_t port) { return (port >= LOW_FIRST && port < LOW_FIRST + LOW_COUNT) || port == POST_PORT; }

std::string read_text(const std::string &path)
{
    std::string text;
    std::FILE *f = std::fopen((host_root() + path).c_str(), "r");
    if (f == nullptr)
        return text;
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    std::fclose(f);
    return text;
}

// A kernel locked down refuses the ports to everyone.
bool locked_down(const std::string &lockdown) { return !lockdown.empty() && lockdown.find("[none]") == std::string::npos; }

// Whether ioperm is sure to fail, found out without calling it, from what
// the kernel says of this process: no CAP_SYS_RAWIO among its effective
// capabilities, a user namespace of its own (whose capabilities count for
// nothing at the ports), or a kernel locked down. What cannot be seen from
// here (a seccomp filter, a kernel without ioperm) shows at the first port.
bool sure_to_be_refused()
{
    const unsigned CAP_SYS_RAWIO_BIT = 17;
    std::string status = read_text("/proc/self/status");
    size_t at = status.find("\nCapEff:");
    if (at != std::string::npos) {
        unsigned long long effective = std::strtoull(status.c_str() + at + 8, nullptr, 16);
        if ((effective >> CAP_SYS_RAWIO_BIT & 1) == 0)
            return true;
    }
    std::string map = read_text("/proc/self/uid_map");
    if (!map.empty()) {
        unsigned long long inside = 1, outside = 1, count = 0;
        if (std::sscanf(map.c_str(), "%llu %llu %llu", &inside, &outside, &count) == 3 &&
            !(inside == 0 && outside == 0 && count == 4294967295ull))
            return true;
    }
    return locked_down(read_text("/sys/kernel/security/lockdown"));
}

// The remedy that fits the cause.
const char *remedy(int error)
{
    if (error == ENOSYS)
        return "the kernel is built without ioperm and iopl";
    if (geteuid() != 0)
        return "run as root";
    if (error != EPERM)
        return "the kernel refuses it";
    if (locked_down(read_text("/sys/kernel/security/lockdown")))
        return "the kernel is locked down: boot with lockdown=none";
    return "the process lacks CAP_SYS_RAWIO: run outside the container or sandbox";
}

// The run stops here; a backup's unfinished file goes. The core's
// hand-back, which wants the ports too, comes back here once: not again.
void stop_run(void)
{
    static bool stopping = false;
    if (!stopping) {
        stopping = true;
        kelvaros_stop();
    }
}

[[noreturn]] void refuse(int error)
{
    char line[200];
    std::snprintf(line, sizeof line, "kelvaros: no access to I/O ports: %s (%s)",
                  std::strerror(error), remedy(error));
    stop_run();
    linux_finish(1, line);
}

void ensure_access(uint16_t port)
{
    linux_before_port(port);
    if (is_low(port)) {
        linux_port_access();
        return;
    }
    if (port == MCP79_LEGACY_PORT) {
        if (!high_granted) {
            if (iopl(3) != 0)
                refuse(errno);
            high_granted = true;
        }
        return;
    }
    char line[80];
    std::snprintf(line, sizeof line, "kelvaros: port %04X is not one of the tool's", port);
    stop_run();
    linux_finish(1, line);
}

}  // namespace

void linux_ports_needed(bool needed) { ports_needed = needed; }

void linux_before_frame()
{
    if (!linux_in_guard() && ports_needed && !low_granted && sure_to_be_refused())
        refuse(EPERM);
}

void linux_port_access()
{
    if (low_granted)
        return;
    if (ioperm(LOW_FIRST, LOW_COUNT, 1) != 0 || ioperm(POST_PORT, 1, 1) != 0)
        refuse(errno);
    low_granted = true;
}


void linux_stop_run(const std::string &line)
{
    stop_run();
    linux_finish(1, line.c_str());
}

// ---------------------------------------------------------------------------
// The keyboard before the i8042 driver is bound
// ---------------------------------------------------------------------------

namespace {

// Polls of a wait for the input buffer, and bytes drained at most: a
// controller that never clears them is left to the driver's own probe.
const uint32_t RELEASE_WAIT_POLLS = 100000;
const uint32_t RELEASE_DRAIN_MAX = 256;

sigjmp_buf release_fault;

void on_release_fault(int) { siglongjmp(release_fault, 1); }

bool raw_input_empty()
{
    for (uint32_t polls = 0; polls < RELEASE_WAIT_POLLS; ++polls) {
        if ((inb(KBC_STATUS) & STATUS_IBF) == 0)
            return true;
        (void)inb(POST_PORT);
    }
    return false;
}

// The hand-back's own steps, on the ports directly (the guard has no
// platform layer of its own): what waits in 0x60 drained, the keyboard
// interface enabled, and what the keyboard held let out and dropped.
void release_steps()
{
    for (uint32_t n = 0; n < RELEASE_DRAIN_MAX && (inb(KBC_STATUS) & STATUS_OBF); ++n)
        (void)inb(KBC_DATA);  // stale output: thrown away by design
    if (!raw_input_empty())
        return;
    outb(KBC_CMD_ENABLE_KBD, KBC_STATUS);
    uint32_t dropped = 0;
    for (uint32_t polls = 0; polls < KBC_HELD_KEYS_POLLS && dropped < RELEASE_DRAIN_MAX; ++polls) {
        if (inb(KBC_STATUS) & STATUS_OBF) {
            (void)inb(KBC_DATA);  // a key typed meanwhile: no input for the driver's probe
            ++dropped;
        } else {
            (void)inb(POST_PORT);
        }
    }
}

}  // namespace

bool linux_release_keyboard()
{
    if (ioperm(LOW_FIRST, LOW_COUNT, 1) != 0 || ioperm(POST_PORT, 1, 1) != 0)
        return false;
    // A port access that faults (a sandbox that says the ports were
    // granted and grants nothing) must not end a process that still has a
    // driver to bind: the steps are left out, and the bind goes ahead.
    struct sigaction mine {}, before;
    mine.sa_handler = on_release_fault;
    sigemptyset(&mine.sa_mask);
    sigaction(SIGSEGV, &mine, &before);
    volatile bool done = false;
    if (sigsetjmp(release_fault, 1) == 0) {
        release_steps();
        done = true;
    }
    sigaction(SIGSEGV, &before, nullptr);
    return done;
}

uint8_t port_in(uint16_t port)
{
    if (!linux_in_critical)
        linux_poll();
    ensure_access(port);
    return inb(port);
}

void port_out(uint16_t port, uint8_t value)
{
    if (!linux_in_critical)
        linux_poll();
    ensure_access(port);
    outb(value, port);
    linux_port_written(port, value);
}

// User space cannot disable interrupts on current kernels: since Linux 5.5
// iopl(3) is emulated and cli faults. So this never executes cli; it only
// keeps the command byte's read-modify-write as short as it can be, with
// no signal handling and no screen work between the accesses.
void irq_disable(void) { linux_in_critical = true; }

void irq_enable(void)
{
    linux_in_critical = false;
    linux_poll();
}
