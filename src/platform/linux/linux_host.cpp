// The kernel's side of a real PC, through sysfs, procfs and /run under one
// root directory.
#include "linux_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

// Changes and inspects kernel state through files under a root prefix, plus scheduling and
// memory-locking system calls. Functions join root and a fixed path, then mostly go through
// read_file, attribute, entries or write_attribute; many of them return "" for success and
// otherwise a line for the user. gpe_quiesce fills a GpeQuiet for gpe_restore, while
// oom_protect_begin and realtime_begin save the earlier settings in file-level variables for their
// end functions, so each begin must precede its end. The state record carries the masked GPE and
// the unbound driver across processes, and state_give_back undoes them from it.
const char *const HOST_ROOT_VARIABLE = "KELVAROS_TEST_ROOT";

namespace {

// These paths begin with a slash and are appended to the root without a separator, so a root of ""
// yields the real system path.
const char *const I8042_DRIVER = "/sys/bus/platform/drivers/i8042";
const char *const I8042_DEVICE = "i8042";
const char *const IOPORTS = "/proc/ioports";
const char *const EC_DRIVER = "/sys/bus/acpi/drivers/ec";
const char *const EC_HID = "PNP0C09";
const char *const ACPI_TABLES = "/sys/firmware/acpi/tables";
const char *const GPE_DIR = "/sys/firmware/acpi/interrupts";
const char *const POWER_SUPPLY = "/sys/class/power_supply";
const char *const LOCK_FILE = "/run/kelvaros.lock";
const char *const STATE_FILE = "/run/kelvaros.state";
const char *const KMSG = "/dev/kmsg";
const char *const OOM_SCORE_ADJ = "/proc/self/oom_score_adj";
const char *const OOM_NEVER = "-1000";  // the OOM killer never picks the process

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
    // On a failed open the caller's text keeps its old content; it is cleared only once the file
    // is open.
    if (f == nullptr)
        return false;
    text->clear();
    char buffer[4096];
    size_t n;
    // Reads until nothing more comes instead of asking for the size first, because procfs files
    // commonly report a size of 0.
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
    // Callers compare with bare words: "Battery\n" becomes "Battery", and a text without a newline
    // is returned whole.
    size_t end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

// One write(2) of text, as sysfs wants it: 0 or the errno. create: a file
// of the tool's own, made when missing.
int write_attribute(const std::string &path, const std::string &text, bool create = false)
{
    // As the shell's >.
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
    if (fd < 0)
        return errno;
    ssize_t n = write(fd, text.data(), text.size());
    // write sets errno only when it returns -1, so a short count is reported as EIO. It is not
    // continued with a second write, which sysfs would take as a separate value. The errno is
    // taken here, before close can change it.
    int error = n == ssize_t(text.size()) ? 0 : (n < 0 ? errno : EIO);
    // close may report a failure of its own, but it must not replace the earlier, more telling
    // error.
    if (close(fd) != 0 && error == 0)
        error = errno;
    return error;
}

// access follows symbolic links, so a link whose target is gone counts as absent.
bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    // The dot test drops "." and "..", and hidden names with them. The order is whatever readdir
    // gives, so callers must not depend on it; a directory that cannot be opened looks like an
    // empty one.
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
    // Every other errno ends here. The boot parameter makes the kernel skip the driver's init
    // function, so there is nothing left to unbind.
    return "boot with initcall_blacklist=i8042_init";
}

}  // namespace

const std::string &host_root()
{
    // Initialised once, on the first call: a later change of the environment has no effect, and
    // the returned reference stays valid for callers that keep it.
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
    // The kernel lists a bound device as a link with its name inside the driver's directory.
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

namespace {

// 0 when bound; the kernel gives the probe's failure as the write's
// (Input/output error when the driver cannot read a stable command byte).
int i8042_bind_error(const std::string &root)
{
    int error = write_attribute(root + I8042_DRIVER + "/bind", I8042_DEVICE);
    return error == EBUSY ? 0 : error;  // EBUSY: bound already, by someone else
}

std::string bind_failure_line(int error)
{
    return std::string("kelvaros: the kernel's i8042 driver was not bound again: ") + std::strerror(error) +
           " (echo i8042 > /sys/bus/platform/drivers/i8042/bind as root, or reboot)";
}

int i8042_bind_twice_error(const std::string &root, void (*before_bind)())
{
    int error = 0;
    for (int tries = 0; tries < 2; ++tries) {
        if (before_bind != nullptr)
            before_bind();
        error = i8042_bind_error(root);
        if (error == 0)
            break;
    }
    return error;
}

}  // namespace

std::string i8042_bind(const std::string &root)
{
    int error = i8042_bind_error(root);
    return error == 0 ? "" : bind_failure_line(error);
}

std::string i8042_bind_twice(const std::string &root, void (*before_bind)())
{
    int error = i8042_bind_twice_error(root, before_bind);
    return error == 0 ? "" : bind_failure_line(error);
}

// ---------------------------------------------------------------------------
// The kernel's ACPI EC driver
// ---------------------------------------------------------------------------

std::string ec_owner(const std::string &root)
{
    std::string ioports;
    // A line of ioports looks like "0062-0062 : EC data"; searching with the colon ties the match
    // to the start of the owner's name.
    if (read_file(root + IOPORTS, &ioports) &&
        (ioports.find(": EC data") != std::string::npos || ioports.find(": EC cmd") != std::string::npos))
        return "\"EC data\"/\"EC cmd\" in /proc/ioports";
    // A driver's directory also holds control files such as bind and unbind, so only names that
    // start with the hardware ID, such as PNP0C09:00, count as devices.
    for (const std::string &name : entries(root + EC_DRIVER))
        if (name.compare(0, std::strlen(EC_HID), EC_HID) == 0)
            return name + " bound to the ACPI EC driver";
    return "";
}

namespace {

// Name (_GPE, n) in AML: NameOp, the name, then a byte, zero or one.
int aml_gpe(const std::string &table)
{
    // The hex escape ends at the underscore, which is no hex digit: the array holds the byte 08,
    // four letters and the closing zero, so LEN is 5.
    const char NAME_GPE[] = "\x08_GPE";
    const size_t LEN = sizeof NAME_GPE - 1;
    int found = -1;
    for (size_t at = table.find(NAME_GPE, 0, LEN); at != std::string::npos;
         at = table.find(NAME_GPE, at + 1, LEN)) {
        // The byte after the name must exist: a match at offset 10 needs a table of at least 16
        // bytes.
        if (at + LEN >= table.size())
            break;
        uint8_t op = uint8_t(table[at + LEN]);
        int value = op == 0x00 ? 0 : op == 0x01 ? 1 : -1;  // ZeroOp, OneOp
        // The bytes 08 5F 47 50 45 0A 17 give 0x17, that is 23. An opcode that is none of the
        // three leaves value at -1, and the search goes on behind this match.
        if (op == 0x0A && at + LEN + 1 < table.size())       // BytePrefix
            value = uint8_t(table[at + LEN + 1]);
        if (value < 0)
            continue;
        // The same number found again is no conflict. The -2 is kept apart from -1 so that
        // ec_gpe_number can stop at once instead of trying the next table.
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
    // The ECDT takes precedence and is not compared with the other tables. It needs at least 65
    // bytes for index 64 to exist. The cast keeps a byte such as 0x90 from turning negative where
    // char is signed, since a negative result means not found.
    if (read_file(tables + "/ECDT", &ecdt) && ecdt.size() > ECDT_GPE_OFFSET)
        return uint8_t(ecdt[ECDT_GPE_OFFSET]);
    int found = -1;
    for (const std::string &name : entries(tables)) {
        std::string table;
        if ((name == "DSDT" || name.compare(0, 4, "SSDT") == 0) && read_file(tables + "/" + name, &table)) {
            int gpe = aml_gpe(table);
            // Disagreement within a table or between tables ends as -1, the same as finding
            // nothing. With 0x10 in the DSDT and 0x17 in an SSDT the result is -1; with 0x10 in
            // both it is 0x10.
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
    // The names in this directory use uppercase hex with at least two digits: 23 becomes /gpe17
    // and 10 becomes /gpe0A.
    std::snprintf(name, sizeof name, "/gpe%02X", unsigned(number));
    return root + GPE_DIR + name;
}

}  // namespace

GpeState gpe_state(const std::string &root, int number)
{
    std::string state;
    if (!read_file(gpe_path(root, number), &state))
        return GPE_ABSENT;
    // "unmasked" holds "masked": look for the word that stands alone.
    return state.find("unmasked") == std::string::npos && state.find("masked") != std::string::npos
               ? GPE_MASKED
               : GPE_UNMASKED;
}

std::string gpe_quiesce(const std::string &root, int number, GpeQuiet *quiet)
{
    *quiet = GpeQuiet{};
    char which[64];
    std::snprintf(which, sizeof which, "the EC's GPE 0x%02X", unsigned(number));
    std::string path = gpe_path(root, number);
    GpeState state = gpe_state(root, number);
    if (state == GPE_ABSENT)
        return std::string("kelvaros: ") + which + " is not in /sys/firmware/acpi/interrupts: not masked";
    quiet->number = number;
    if (state == GPE_MASKED)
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
    // Cleared before the write, so a failed unmask is reported once and a second call returns ""
    // without another attempt.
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
    // The flags are gathered over all supplies before anything is decided, because the entries
    // come in no fixed order.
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
            // The prefix test also takes types such as USB_C. An adapter is noted even when
            // offline, since its mere presence decides below which evidence counts.
            adapter = true;
            if (attribute(supply + "online") == "1")
                adapter_online = true;
        }
    }
    // One online adapter outweighs everything else, and without a system battery the adapters do
    // not matter. A battery with an offline Mains entry yields the adapter message, whatever the
    // battery's status says.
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

namespace {

// The lock's socket name, in the abstract namespace: one per root, so that
// tests on their own trees never meet each other or a real run.
bool lock_socket_address(const std::string &root, sockaddr_un *address, socklen_t *length)
{
    std::string name = std::string("kelvaros:") + root + LOCK_FILE;
    if (name.size() + 1 > sizeof address->sun_path) {
        char hashed[40];
        std::snprintf(hashed, sizeof hashed, "kelvaros:%zx", std::hash<std::string>()(root));
        name = hashed;
    }
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path + 1, name.data(), name.size());  // sun_path[0] stays 0: abstract
    *length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return true;
}

// Who holds the lock, for the refusal: the pid in its file, else the one
// in the record.
std::string lock_holder(const std::string &root)
{
    std::string text;
    long pid = 0;
    if (read_file(root + LOCK_FILE, &text))
        pid = std::atol(text.c_str());
    StateRecord record;
    if (pid <= 0 && state_read(root, &record))
        pid = record.pid;
    return pid > 0 ? "process " + std::to_string(pid) : "another process";
}

}  // namespace

namespace {

int held_socket = -1, held_file = -1;  // the lock's two parts, while held

}  // namespace

void instance_lock_release()
{
    for (int *fd : {&held_socket, &held_file})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
}

LockResult instance_lock(const std::string &root, std::string *detail)
{
    if (held_file >= 0)
        return LOCK_TAKEN;
    std::string path = root + LOCK_FILE;
    std::string shown = path.substr(root.size());
    if (held_socket < 0) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address;
        socklen_t length;
        if (fd < 0 || !lock_socket_address(root, &address, &length)) {
            *detail = std::string("the lock's socket: ") + std::strerror(errno);
            if (fd >= 0)
                close(fd);
            return LOCK_UNAVAILABLE;
        }
        if (bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0) {
            int error = errno;
            close(fd);
            if (error == EADDRINUSE) {
                *detail = lock_holder(root);
                return LOCK_BUSY;
            }
            *detail = std::string("the lock's socket: ") + std::strerror(error);
            return LOCK_UNAVAILABLE;
        }
        held_socket = fd;
    }
    // The flock: taken on the file the name leads to, and kept only when the
    // name still leads there afterwards (the file may have been removed or
    // replaced between the open and the flock).
    LockResult result = LOCK_UNAVAILABLE;
    *detail = shown + ": replaced while it was taken";
    for (int tries = 0; tries < 3; ++tries) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            *detail = shown + ": " + std::strerror(errno);
            break;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int error = errno;
            close(fd);
            result = error == EWOULDBLOCK ? LOCK_BUSY : LOCK_UNAVAILABLE;
            *detail = error == EWOULDBLOCK ? lock_holder(root) : shown + ": " + std::strerror(error);
            break;
        }
        struct stat locked, named;
        if (fstat(fd, &locked) != 0 || lstat(path.c_str(), &named) != 0 || locked.st_dev != named.st_dev ||
            locked.st_ino != named.st_ino) {
            close(fd);
            continue;
        }
        // Who holds it, for the refusal of the next one; the lock holds
        // without its note.
        char pid[32];
        int len = std::snprintf(pid, sizeof pid, "%ld\n", long(getpid()));
        if (ftruncate(fd, 0) == 0)
            (void)!pwrite(fd, pid, size_t(len), 0);
        held_file = fd;
        return LOCK_TAKEN;
    }
    // Half a lock is none: the socket goes too, so that a run that may take
    // the whole of it is not kept out meanwhile.
    close(held_socket);
    held_socket = -1;
    return result;
}

// ---------------------------------------------------------------------------
// Processes
// ---------------------------------------------------------------------------

unsigned long long process_start(long pid)
{
    if (pid <= 0)
        return 0;
    std::string text;
    if (!read_file("/proc/" + std::to_string(pid) + "/stat", &text))
        return 0;
    // The name in parentheses may hold blanks and parentheses: the fields
    // are counted from the last ')', which is followed by field 3.
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    const char *p = text.c_str() + close + 1;
    for (int field = 3; field < 22; ++field) {
        p = std::strchr(p + 1, ' ');
        if (p == nullptr)
            return 0;
    }
    return std::strtoull(p + 1, nullptr, 10);
}

bool process_alive(long pid, unsigned long long start)
{
    unsigned long long now = process_start(pid);
    return now != 0 && (start == 0 || now == start);
}

// ---------------------------------------------------------------------------
// The state record
// ---------------------------------------------------------------------------

namespace {

// The order must follow RunPhase: state_text indexes this array with the phase, and state_parse
// turns the position back into one. A name must contain no blank and fit the 23 characters that
// state_parse reads.
const char *const PHASE_NAMES[] = {"before-download", "burner", "finished"};

}  // namespace

// A value that a line holds whole: one without a line end, else none.
std::string one_line(const std::string &value)
{
    return value.empty() || value.find('\n') != std::string::npos ? "-" : value;
}

std::string state_text(const StateRecord &record)
{
    char text[400];
    char ctr[12] = "-";
    if (record.ctr >= 0)
        std::snprintf(ctr, sizeof ctr, "%02x", unsigned(record.ctr));
    std::snprintf(text, sizeof text,
                  "pid %ld\nstart %llu\nrun %s\nphase %s\ni8042 %s\ngpe %d\nguard %ld\nguard-start %llu\n"
                  "loader %s\nerase %s\nctr %s\n",
                  record.pid, record.start, record.writes_flash ? "flash" : "read", PHASE_NAMES[record.phase],
                  record.i8042_taken ? "taken" : "-", record.gpe, record.guard, record.guard_start,
                  record.accepted ? "accepted" : "-", record.erase_sent ? "sent" : "-", ctr);
    std::string whole = text;
    // Words and names last: a line of their own each, of any length.
    whole += "mode " + one_line(record.mode) + "\nfw-file " + one_line(record.fw_file) + "\nsaved " + one_line(record.saved) + "\n";
    if (record.left)
        whole += "left burner\n";
    return whole;
}

bool state_parse(const std::string &text, StateRecord *record)
{
    StateRecord r;
    unsigned seen = 0;  // one bit for each key a record must have
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        size_t blank = line.find(' ');
        if (blank == std::string::npos)
            continue;
        std::string key = line.substr(0, blank), value = line.substr(blank + 1);
        char *rest = nullptr;
        if (key == "pid") {
            r.pid = std::strtol(value.c_str(), &rest, 10);
            if (*rest != '\0' || r.pid <= 0)
                return false;
            seen |= 1;
        } else if (key == "run") {
            if (value != "flash" && value != "read")
                return false;
            r.writes_flash = value == "flash";
            seen |= 2;
        } else if (key == "phase") {
            int found = -1;
            for (int i = 0; i < 3; ++i)
                if (value == PHASE_NAMES[i])
                    found = i;
            if (found < 0)
                return false;
            r.phase = RunPhase(found);
            seen |= 4;
        } else if (key == "i8042") {
            r.i8042_taken = value == "taken";
            seen |= 8;
        } else if (key == "gpe") {
            long gpe = std::strtol(value.c_str(), &rest, 10);
            if (*rest != '\0' || gpe < -1 || gpe > 0xFF)
                return false;
            r.gpe = int(gpe);
            seen |= 16;
        } else if (key == "start") {
            r.start = std::strtoull(value.c_str(), nullptr, 10);
        } else if (key == "guard") {
            r.guard = std::strtol(value.c_str(), nullptr, 10);
        } else if (key == "guard-start") {
            r.guard_start = std::strtoull(value.c_str(), nullptr, 10);
        } else if (key == "loader") {
            r.accepted = value == "accepted";
            seen |= 32;
        } else if (key == "erase") {
            r.erase_sent = value == "sent";
        } else if (key == "ctr") {
            long ctr = std::strtol(value.c_str(), &rest, 16);
            r.ctr = value != "-" && *rest == '\0' && ctr >= 0 && ctr <= 0xFF ? int(ctr) : -1;
        } else if (key == "mode" || key == "fw-file" || key == "saved") {
            (key == "mode" ? r.mode : key == "fw-file" ? r.fw_file : r.saved) = value == "-" ? "" : value;
        } else if (key == "left") {
            r.left = value == "burner";
        }
    }
    if ((seen & 31) != 31)
        return false;
    // A record of an earlier version does not say how far its burner
    // phase got: a flash's is taken to have erased.
    if ((seen & 32) == 0 && r.phase == PHASE_BURNER) {
        r.accepted = true;
        r.erase_sent = r.writes_flash;
    }
    *record = r;
    return true;
}

int state_write(const std::string &root, const StateRecord &record)
{
    std::string path = root + STATE_FILE, fresh = path + ".new", text = state_text(record);
    int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    int error = 0;
    for (size_t done = 0; done < text.size() && error == 0;) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n > 0)
            done += size_t(n);
        else if (n == 0)
            error = ENOSPC;
        else if (errno != EINTR)
            error = errno;
    }
    if (error == 0 && fsync(fd) != 0)
        error = errno;
    if (close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && std::rename(fresh.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0)
        unlink(fresh.c_str());  // the old record stays as it was
    return error;
}

bool state_read(const std::string &root, StateRecord *record)
{
    std::string text;
    // A missing file and an unreadable record both give false; the caller cannot tell them apart
    // here.
    return read_file(root + STATE_FILE, &text) && state_parse(text, record);
}

void state_remove(const std::string &root) { std::remove((root + STATE_FILE).c_str()); }

std::string state_owner_alive(const StateRecord &record)
{
    if (process_alive(record.pid, record.start))
        return "process " + std::to_string(record.pid);
    if (record.guard > 0 && process_alive(record.guard, record.guard_start))
        return "the guard of process " + std::to_string(record.pid) + ", process " + std::to_string(record.guard);
    return "";
}

namespace {

void add_words(std::string *words, const std::string &more)
{
    *words += (words->empty() ? "" : ", ") + more;
}

}  // namespace

std::string state_give_back(const std::string &root, StateRecord *record, void (*before_bind)())
{
    std::string done;
    if (record->gpe >= 0) {
        GpeQuiet quiet{record->gpe, true};
        bool unmasked = gpe_restore(root, &quiet).empty();
        char words[120];
        std::snprintf(words, sizeof words,
                      unmasked ? "the EC's GPE 0x%02X unmasked"
                               : "the EC's GPE 0x%02X could not be unmasked (echo unmask > "
                                 "/sys/firmware/acpi/interrupts/gpe%02X)",
                      unsigned(record->gpe), unsigned(record->gpe));
        add_words(&done, words);
        record->gpe = -1;
    }
    // While the burner may run, the driver's start would talk into it: the
    // driver waits for the restart (or for a run that ends the burner).
    if (record->i8042_taken && record->phase != PHASE_BURNER) {
        int error = i8042_bind_twice_error(root, before_bind);
        if (error == 0) {
            add_words(&done, "the i8042 driver bound again");
            record->i8042_taken = false;
        } else {
            // The record keeps it: the next run tries again.
            add_words(&done, std::string("the i8042 driver could not be bound again (") + std::strerror(error) +
                                 "; the next kelvaros run tries again, or echo i8042 > "
                                 "/sys/bus/platform/drivers/i8042/bind as root)");
        }
    }
    return done;
}

std::string state_phase_words(const StateRecord &record)
{
    if (record.phase == PHASE_BEFORE_DOWNLOAD)
        return "before the burner download: the controller runs its own firmware";
    if (record.phase == PHASE_FINISHED)
        return "after the burner had finished: the controller runs its own firmware";
    if (!record.accepted)
        return "during the burner download: the controller may run the burner, its flash unchanged";
    if (record.erase_sent)
        return "while the burner ran, its erase sent: the flash holds no whole firmware";
    return record.writes_flash ? "while the burner ran, before its erase: the flash is unchanged"
                               : "while the burner ran (reading only: the flash is unchanged)";
}

void kernel_log(const std::string &root, const std::string &line)
{
    // Appended: a fake root's plain file keeps every line, as the log does.
    int fd = open((root + KMSG).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return;
    // KERN_WARNING; without its newline the record stays open for a
    // continuation, and readers of the log see it only after the next one.
    std::string entry = "<4>" + line + "\n";
    (void)!write(fd, entry.data(), entry.size());
    close(fd);
}

// ---------------------------------------------------------------------------
// The OOM killer
// ---------------------------------------------------------------------------

namespace {

// Empty means there is nothing to put back.
std::string oom_before;  // the value found, to put back

}  // namespace

std::string oom_protect_begin(const std::string &root)
{
    std::string path = root + OOM_SCORE_ADJ, found = attribute(path);
    // Without a readable old value nothing is written, since oom_protect_end could not restore it;
    // the missing value is reported as ENOENT.
    int error = found.empty() ? ENOENT : write_attribute(path, OOM_NEVER);
    if (error == 0) {
        // Saved only after the write succeeded. A second begin without an end in between would
        // read and save -1000 as the value found.
        oom_before = found;
        return "";
    }
    return std::string("kelvaros: the download and the flash ran without protection from the OOM killer "
                       "(oom_score_adj: ") +
           std::strerror(error) + ")";
}

void oom_protect_end(const std::string &root)
{
    if (!oom_before.empty())
        (void)write_attribute(root + OOM_SCORE_ADJ, oom_before);
    // Makes a repeated call do nothing.
    oom_before.clear();
}

// ---------------------------------------------------------------------------
// Real-time priority
// ---------------------------------------------------------------------------

namespace {

// -1 means no policy is saved; 0 could not serve as the mark, because it is the ordinary policy,
// SCHED_OTHER.
int saved_policy = -1;
sched_param saved_param;
bool memory_locked = false;

}  // namespace

std::string realtime_begin()
{
    std::string missing;
    int policy = sched_getscheduler(0);
    sched_param param{};
    // Policy and parameters must both be known before the switch, or realtime_end would have
    // nothing to go back to. The 0 stands for the calling thread.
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
    // Tried even when the priority was refused, as either helps alone. MCL_CURRENT covers the
    // pages mapped now, MCL_FUTURE those mapped later, so a page fault does not stall the stream.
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
    // Policy and parameters go back together, since the priority must suit the policy: SCHED_OTHER
    // accepts only 0, not the 10 used with SCHED_FIFO.
    if (saved_policy >= 0)
        sched_setscheduler(0, saved_policy, &saved_param);
    // Forgets the saved policy, so that another call without a new realtime_begin changes nothing.
    saved_policy = -1;
}
