// Port I/O on Linux: permission asked for just before the first change to
// the machine (the first PCI configuration write or port access), never
// before, so that an /I run and the usage text work without it.
#include <sys/io.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "../../maps/pci_regs.h"
#include "../../maps/ports.h"
#include "linux_backend.h"
#include "linux_host.h"

bool linux_in_critical = false;

namespace {

// The ports the tool uses, and nothing else: 0x60-0x66 (both controller
// interfaces), 0x80 (the delay) and 0x142E (MCP79). ioperm covers ports
// below 0x400; 0x142E needs iopl(3), asked for only on a board that uses it.
const uint16_t LOW_FIRST = KBC_DATA;
const uint16_t LOW_COUNT = EC_STATUS - KBC_DATA + 1;

bool low_granted = false;
bool high_granted = false;

bool is_low(uint16_t port) { return (port >= LOW_FIRST && port < LOW_FIRST + LOW_COUNT) || port == POST_PORT; }

// The remedy that fits the cause.
const char *remedy(int error)
{
    if (error == ENOSYS)
        return "the kernel is built without ioperm and iopl";
    if (geteuid() != 0)
        return "run as root";
    if (error != EPERM)
        return "the kernel refuses it";
    char mode[128] = "";
    std::FILE *f = std::fopen((host_root() + "/sys/kernel/security/lockdown").c_str(), "r");
    if (f != nullptr) {
        if (std::fgets(mode, sizeof mode, f) == nullptr)
            mode[0] = '\0';
        std::fclose(f);
    }
    if (mode[0] != '\0' && std::strstr(mode, "[none]") == nullptr)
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

void linux_port_access()
{
    if (low_granted)
        return;
    if (ioperm(LOW_FIRST, LOW_COUNT, 1) != 0 || ioperm(POST_PORT, 1, 1) != 0)
        refuse(errno);
    low_granted = true;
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
