// The kernel's side of a real PC, through sysfs, procfs and /run under one
// root directory.
#include "linux_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

const char *const HOST_ROOT_VARIABLE = "KELVAROS_TEST_ROOT";

namespace {

const char *const I8042_DRIVER = "/sys/bus/platform/drivers/i8042";
const char *const I8042_DEVICE = "i8042";
const char *const IOPORTS = "/proc/ioports";
const char *const EC_DRIVER = "/sys/bus/acpi/drivers/ec";
const char *const EC_HID = "PNP0C09";
const char *const ACPI_TABLES = "/sys/firmware/acpi/tables";
const char *const GPE_DIR = "/sys/firmware/acpi/interrupts";
const char *const POWER_SUPPLY = "/sys/class/power_supply";
const char *const LOCK_FILE = "/run/kelvaros.lock";

// The ECDT's GPE bit: after the header (36 bytes), the two register
// addresses (12 bytes each) and the UID (4 bytes).
const size_t ECDT_GPE_OFFSET = 64;

// Above every ordinary task, below the kernel's interrupt threads (50), so
// that the machine's interrupts are still served while the stream goes over.
const int REALTIME_PRIORITY = 10;

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

bool read_file(const std::string &path, std::string *text)
{
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    text->clear();
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        text->append(buffer, n);
    std::fclose(f);
    return true;
}

// The first line of a sysfs attribute, without its newline; "" if absent.
std::string attribute(const std::string &path)
{
    std::string text;
    if (!read_file(path, &text))
        return "";
    size_t end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

// One write(2) of text, as sysfs wants it: 0 or the errno.
int write_attribute(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);  // as the shell's >
    if (fd < 0)
        return errno;
    ssize_t n = write(fd, text.data(), text.size());
    int error = n == ssize_t(text.size()) ? 0 : (n < 0 ? errno : EIO);
    if (close(fd) != 0 && error == 0)
        error = errno;
    return error;
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(d);
    return names;
}

// The remedy for a sysfs write the kernel refused.
const char *write_remedy(int error)
{
    if (error == EACCES || error == EPERM)
        return geteuid() == 0 ? "the process may not write /sys: run outside the container or sandbox"
                              : "run as root";
    if (error == EROFS)
        return "/sys is mounted read-only: run outside the container or sandbox";
    return "boot with initcall_blacklist=i8042_init";
}

}  // namespace

const std::string &host_root()
{
    static const std::string root = [] {
        const char *value = std::getenv(HOST_ROOT_VARIABLE);
        return std::string(value != nullptr ? value : "");
    }();
    return root;
}

// ---------------------------------------------------------------------------
// The kernel's i8042 driver
// ---------------------------------------------------------------------------

bool i8042_bound(const std::string &root)
{
    return exists(root + I8042_DRIVER + "/" + I8042_DEVICE);
}

std::string i8042_unbind(const std::string &root)
{
    int error = write_attribute(root + I8042_DRIVER + "/unbind", I8042_DEVICE);
    if (error == 0)
        return "";
    return std::string("kelvaros: cannot take the keyboard controller from the kernel's i8042 driver: ") +
           std::strerror(error) + " (" + write_remedy(error) + ")";
}

std::string i8042_bind(const std::string &root)
{
    int error = write_attribute(root + I8042_DRIVER + "/bind", I8042_DEVICE);
    if (error == 0)
        return "";
    return std::string("kelvaros: the kernel's i8042 driver was not bound again: ") + std::strerror(error) +
           " (echo i8042 > /sys/bus/platform/drivers/i8042/bind as root, or reboot)";
}

// ---------------------------------------------------------------------------
// The kernel's ACPI EC driver
// ---------------------------------------------------------------------------

std::string ec_owner(const std::string &root)
{
    std::string ioports;
    if (read_file(root + IOPORTS, &ioports) &&
        (ioports.find(": EC data") != std::string::npos || ioports.find(": EC cmd") != std::string::npos))
        return "\"EC data\"/\"EC cmd\" in /proc/ioports";
    for (const std::string &name : entries(root + EC_DRIVER))
        if (name.compare(0, std::strlen(EC_HID), EC_HID) == 0)
            return name + " bound to the ACPI EC driver";
    return "";
}

namespace {

// Name (_GPE, n) in AML: NameOp, the name, then a byte, zero or one.
int aml_gpe(const std::string &table)
{
    const char NAME_GPE[] = "\x08_GPE";
    const size_t LEN = sizeof NAME_GPE - 1;
    int found = -1;
    for (size_t at = table.find(NAME_GPE, 0, LEN); at != std::string::npos;
         at = table.find(NAME_GPE, at + 1, LEN)) {
        if (at + LEN >= table.size())
            break;
        uint8_t op = uint8_t(table[at + LEN]);
        int value = op == 0x00 ? 0 : op == 0x01 ? 1 : -1;  // ZeroOp, OneOp
        if (op == 0x0A && at + LEN + 1 < table.size())       // BytePrefix
            value = uint8_t(table[at + LEN + 1]);
        if (value < 0)
            continue;
        if (found >= 0 && found != value)
            return -2;  // two ECs that disagree: no one answer
        found = value;
    }
    return found;
}

}  // namespace

int ec_gpe_number(const std::string &root)
{
    std::string tables = root + ACPI_TABLES, ecdt;
    if (read_file(tables + "/ECDT", &ecdt) && ecdt.size() > ECDT_GPE_OFFSET)
        return uint8_t(ecdt[ECDT_GPE_OFFSET]);
    int found = -1;
    for (const std::string &name : entries(tables)) {
        std::string table;
        if ((name == "DSDT" || name.compare(0, 4, "SSDT") == 0) && read_file(tables + "/" + name, &table)) {
            int gpe = aml_gpe(table);
            if (gpe == -2 || (gpe >= 0 && found >= 0 && gpe != found))
                return -1;
            if (gpe >= 0)
                found = gpe;
        }
    }
    return found;
}

namespace {

std::string gpe_path(const std::string &root, int number)
{
    char name[16];
    std::snprintf(name, sizeof name, "/gpe%02X", unsigned(number));
    return root + GPE_DIR + name;
}

}  // namespace

std::string gpe_quiesce(const std::string &root, int number, GpeQuiet *quiet)
{
    *quiet = GpeQuiet{};
    char which[64];
    std::snprintf(which, sizeof which, "the EC's GPE 0x%02X", unsigned(number));
    std::string path = gpe_path(root, number), state;
    if (!read_file(path, &state))
        return std::string("kelvaros: ") + which + " is not in /sys/firmware/acpi/interrupts: not masked";
    quiet->number = number;
    // "unmasked" holds "masked": look for the word that stands alone.
    if (state.find("unmasked") == std::string::npos && state.find("masked") != std::string::npos)
        return "";  // someone masked it before: it stays as it is
    int error = write_attribute(path, "mask\n");
    if (error != 0)
        return std::string("kelvaros: ") + which + " could not be masked: " + std::strerror(error);
    quiet->masked_by_us = true;
    return "";
}

std::string gpe_restore(const std::string &root, GpeQuiet *quiet)
{
    if (!quiet->masked_by_us)
        return "";
    quiet->masked_by_us = false;
    int error = write_attribute(gpe_path(root, quiet->number), "unmask\n");
    if (error == 0)
        return "";
    char line[160];
    std::snprintf(line, sizeof line,
                  "kelvaros: the EC's GPE 0x%02X is still masked: %s (echo unmask > "
                  "/sys/firmware/acpi/interrupts/gpe%02X as root)",
                  unsigned(quiet->number), std::strerror(error), unsigned(quiet->number));
    return line;
}

// ---------------------------------------------------------------------------
// Power
// ---------------------------------------------------------------------------

std::string on_battery(const std::string &root)
{
    std::string dir = root + POWER_SUPPLY;
    bool battery = false, discharging = false, adapter = false, adapter_online = false;
    for (const std::string &name : entries(dir)) {
        std::string supply = dir + "/" + name + "/";
        std::string type = attribute(supply + "type");
        if (type == "Battery") {
            // A mouse's or a headset's battery does not power the machine.
            if (attribute(supply + "scope") == "Device" || attribute(supply + "present") == "0")
                continue;
            battery = true;
            if (attribute(supply + "status") == "Discharging")
                discharging = true;
        } else if (type == "Mains" || type.compare(0, 3, "USB") == 0) {
            adapter = true;
            if (attribute(supply + "online") == "1")
                adapter_online = true;
        }
    }
    if (!battery || adapter_online)
        return "";
    if (adapter)
        return "no power adapter is online";
    // No adapter shows in sysfs: the battery's own status tells.
    return discharging ? "the battery is discharging" : "";
}

// ---------------------------------------------------------------------------
// One instance
// ---------------------------------------------------------------------------

LockResult instance_lock(const std::string &root, std::string *detail)
{
    static int held = -1;
    if (held >= 0)
        return LOCK_TAKEN;
    std::string path = root + LOCK_FILE;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *detail = path.substr(root.size()) + ": " + std::strerror(errno);
        return LOCK_UNAVAILABLE;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        char pid[32] = "";
        ssize_t n = pread(fd, pid, sizeof pid - 1, 0);
        pid[n > 0 ? n : 0] = '\0';
        close(fd);
        if (error != EWOULDBLOCK) {
            *detail = path.substr(root.size()) + ": " + std::strerror(error);
            return LOCK_UNAVAILABLE;
        }
        pid[std::strcspn(pid, "\n")] = '\0';
        *detail = pid[0] != '\0' ? std::string("process ") + pid : std::string("another process");
        return LOCK_BUSY;
    }
    // Who holds it, for the refusal of the next one.
    char pid[32];
    int len = std::snprintf(pid, sizeof pid, "%ld\n", long(getpid()));
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid, size_t(len), 0) != len)
        *detail = "";  // the lock holds without its note
    held = fd;
    return LOCK_TAKEN;
}

// ---------------------------------------------------------------------------
// Real-time priority
// ---------------------------------------------------------------------------

namespace {

int saved_policy = -1;
sched_param saved_param;
bool memory_locked = false;

}  // namespace

std::string realtime_begin()
{
    std::string missing;
    int policy = sched_getscheduler(0);
    sched_param param{};
    if (policy >= 0 && sched_getparam(0, &param) == 0) {
        sched_param fifo{};
        fifo.sched_priority = REALTIME_PRIORITY;
        if (sched_setscheduler(0, SCHED_FIFO, &fifo) == 0) {
            saved_policy = policy;
            saved_param = param;
        } else {
            missing = std::string("real-time priority (") + std::strerror(errno) + ")";
        }
    }
    if (mlockall(MCL_CURRENT | MCL_FUTURE) == 0)
        memory_locked = true;
    else
        missing += std::string(missing.empty() ? "" : " and ") + "locked memory (" + std::strerror(errno) + ")";
    if (missing.empty())
        return "";
    return "kelvaros: the download and the flash ran without " + missing +
           ": a preemption in the download stream makes the controller refuse it";
}

void realtime_end()
{
    if (memory_locked)
        munlockall();
    memory_locked = false;
    if (saved_policy >= 0)
        sched_setscheduler(0, saved_policy, &saved_param);
    saved_policy = -1;
}
