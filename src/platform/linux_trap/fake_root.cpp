// The fake root's tree.
#include "fake_root.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace {

// Builds, on the host's disk, the files a trapped program sees in place of the kernel's, and notes
// which of them the machine must serve. Files are written first and then looked up by device and
// inode, since the shared table holds those numbers and not names. A new tree is laid out in steps
// that stop at the first failure, with the reason in error; a kept tree is only looked up again
// and its terminal link replaced. The remaining functions give a process its own proc/self, hold
// the lock and remove the tree.
bool put(const std::string &root, const std::string &name, const std::string &bytes, std::string &error)
{
    std::string path = root + "/" + name;
    std::error_code ec;
    // The result in ec is not looked at: without the directory the fopen below fails, and that is
    // reported.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::FILE *f = std::fopen(path.c_str(), "wb");
    bool ok = f != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // Buffered bytes may reach the disk only at fclose, so a full disk can show up here after a
    // good fwrite. Empty contents count as success and leave an empty file.
    if (f != nullptr && std::fclose(f) != 0)
        ok = false;
    if (!ok)
        error = "cannot write " + path + ": " + std::strerror(errno);
    return ok;
}

bool enter(const std::string &root, const std::string &name, TrapFileKind kind, uint8_t devfn,
           TrapShared &shared, std::string &error)
{
    struct stat st;
    std::string path = root + "/" + name;
    // The file must exist already, as its inode is what gets recorded. A full table is refused
    // here, before the append below could run past its end.
    if (stat(path.c_str(), &st) != 0 || shared.file_count == TRAP_FILES_MAX) {
        error = "cannot serve " + path;
        return false;
    }
    shared.files[shared.file_count++] = TrapFile{uint64_t(st.st_dev), uint64_t(st.st_ino), kind, devfn};
    return true;
}

// The value in sysfs's form, zero-padded: 0x8086 with 4 digits gives "0x8086", 0x60100 with 6
// gives "0x060100", each with a line end.
std::string hex_line(unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x\n", digits, value);
    return text;
}

const char I8042[] = "sys/bus/platform/drivers/i8042/";

}  // namespace

namespace {

// The driver bound: its device in the driver's directory.
bool lay_out_driver(const std::string &dir, TrapShared &shared, std::string &error)
{
    // The put calls come before the enter calls because enter needs the files to be there.
    return put(dir, std::string(I8042) + "i8042/modalias", "platform:i8042\n", error) &&
           put(dir, std::string(I8042) + "bind", "", error) && put(dir, std::string(I8042) + "unbind", "", error) &&
           enter(dir, std::string(I8042) + "bind", TRAP_FILE_I8042_BIND, 0, shared, error) &&
           enter(dir, std::string(I8042) + "unbind", TRAP_FILE_I8042_UNBIND, 0, shared, error);
}

// Each function of bus 0, as libpci finds it in sysfs.
bool lay_out_pci(const std::string &dir, const ChipsetModel &chipset, TrapShared &shared, std::string &error)
{
    for (uint8_t devfn : chipset.functions()) {
        char name[64];
        // The device number is the upper five bits of devfn and the function the lower three: 0xFA
        // gives 1f.2.
        std::snprintf(name, sizeof name, "sys/bus/pci/devices/0000:00:%02x.%u/", devfn >> 3, devfn & 7);
        std::string config, at = name;
        for (unsigned reg = 0; reg < PCI_CONFIG_SIZE; ++reg)
            config += char(chipset.read_byte(0, devfn, uint8_t(reg)));
        // Base class, subclass and programming interface, highest byte first: 06, 01 and 00 make
        // 0x060100.
        unsigned class_code = unsigned(chipset.read_byte(0, devfn, 0x0B)) << 16 |
                              unsigned(chipset.read_byte(0, devfn, 0x0A)) << 8 | chipset.read_byte(0, devfn, 0x09);
        if (!put(dir, at + "config", config, error) ||
            !put(dir, at + "vendor", hex_line(chipset.read_word(0, devfn, PCI_VENDOR_ID), 4), error) ||
            !put(dir, at + "device", hex_line(chipset.read_word(0, devfn, PCI_DEVICE_ID), 4), error) ||
            !put(dir, at + "class", hex_line(class_code, 6), error) ||
            !enter(dir, at + "config", TRAP_FILE_PCI_CONFIG, devfn, shared, error))
            return false;
    }
    return true;
}

// A notebook's battery and its adapter; the ports' owners, with the ACPI
// EC its driver, its table and its GPE.
bool lay_out_power_and_ec(const std::string &dir, const TrapSetup &setup, std::string &error)
{
    // The battery's status and the adapter's online file both follow setup.battery, so the two
    // never contradict each other.
    const std::string supply = "sys/class/power_supply/";
    if (!put(dir, supply + "BAT0/type", "Battery\n", error) || !put(dir, supply + "BAT0/present", "1\n", error) ||
        !put(dir, supply + "BAT0/status", setup.battery ? "Discharging\n" : "Charging\n", error) ||
        !put(dir, supply + "AC/type", "Mains\n", error) ||
        !put(dir, supply + "AC/online", setup.battery ? "0\n" : "1\n", error))
        return false;
    if (!setup.acpi_ec)
        return put(dir, "proc/ioports",
                   "0000-0cf7 : PCI Bus 0000:00\n  0060-0060 : keyboard\n  0064-0064 : keyboard\n", error);
    // Device (EC0) { Name (_GPE, 0x10) ... } in an SSDT's AML.
    std::string ssdt = std::string("SSDT\x40\0\0\0", 8) + "\x5b\x82\x08" + std::string("EC0_\x08_GPE\x0a\x10", 11);
    // The GPE number must agree in two places: 0x10 in the table's AML and the name gpe10 under
    // interrupts.
    return put(dir, "proc/ioports",
               "0000-0cf7 : PCI Bus 0000:00\n  0060-0060 : keyboard\n  0062-0062 : EC data\n"
               "  0064-0064 : keyboard\n  0066-0066 : EC cmd\n",
               error) &&
           put(dir, "sys/firmware/acpi/tables/SSDT1", ssdt, error) &&
           put(dir, "sys/firmware/acpi/interrupts/gpe10", "       3  EN     enabled      unmasked\n", error) &&
           put(dir, "sys/bus/acpi/drivers/ec/PNP0C09:00/path", "\\_SB_.PCI0.LPCB.EC0_\n", error);
}

// /run, the kernel's log, the terminal, each process's /proc/self.
bool lay_out_run_and_dev(const std::string &dir, const std::string &tty, std::string &error)
{
    // Writing this file also creates dev, which the dev/tty link below needs; proc is there
    // already from proc/ioports.
    if (!put(dir, "dev/kmsg", "", error))
        return false;
    std::error_code ec;
    std::filesystem::create_directories(dir + "/run", ec);
    // The link leads into the host's /proc/self, which the kernel resolves for whoever follows it,
    // so one link shows each process the directory it opened at that descriptor.
    std::string self = "/proc/self/fd/" + std::to_string(TRAP_PROC_SELF_FD);
    if (ec || symlink(tty.c_str(), (dir + "/dev/tty").c_str()) != 0 ||
        symlink(self.c_str(), (dir + "/proc/self").c_str()) != 0) {
        error = "cannot lay out " + dir + "/run, dev/tty and proc/self";
        return false;
    }
    return true;
}

}  // namespace

bool fake_root_make(const std::string &dir, const TrapSetup &setup, const ChipsetModel &chipset,
                    const std::string &tty, TrapShared &shared, std::string &error)
{
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // Refusing a directory with anything in it keeps the user's own files from being overwritten.
    if (!std::filesystem::is_directory(dir) || !std::filesystem::is_empty(dir, ec)) {
        error = "--root " + dir + ": not an empty directory";
        return false;
    }
    // A name as long as the buffer is refused too, as the ending null needs a place; otherwise
    // snprintf would cut the path short.
    if (dir.size() >= sizeof shared.root) {
        error = "--root " + dir + ": too long a name";
        return false;
    }
    std::snprintf(shared.root, sizeof shared.root, "%s", dir.c_str());
    return lay_out_driver(dir, shared, error) && lay_out_pci(dir, chipset, shared, error) &&
           lay_out_power_and_ec(dir, setup, error) && lay_out_run_and_dev(dir, tty, error);
}

bool fake_root_proc_self(const std::string &dir, const std::string &name)
{
    std::string own = dir + "/proc/" + name;
    std::string error;
    if (!put(dir, "proc/" + name + "/oom_score_adj", "0\n", error))
        return false;
    // Opened without O_CLOEXEC, so that the descriptor survives the exec of the program.
    int fd = open(own.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    // When open already returned the wanted number, it must be neither duplicated nor closed, or
    // the directory would be lost.
    bool ok = fd == TRAP_PROC_SELF_FD || dup2(fd, TRAP_PROC_SELF_FD) == TRAP_PROC_SELF_FD;
    if (fd != TRAP_PROC_SELF_FD)
        close(fd);
    return ok;
}

bool fake_root_reenter(const std::string &dir, const ChipsetModel &chipset, const std::string &tty,
                       TrapShared &shared, std::string &error)
{
    // enter appends, so the count goes back to zero before the files are entered anew.
    shared.file_count = 0;
    std::snprintf(shared.root, sizeof shared.root, "%s", dir.c_str());
    if (!enter(dir, std::string(I8042) + "bind", TRAP_FILE_I8042_BIND, 0, shared, error) ||
        !enter(dir, std::string(I8042) + "unbind", TRAP_FILE_I8042_UNBIND, 0, shared, error))
        return false;
    for (uint8_t devfn : chipset.functions()) {
        char name[64];
        std::snprintf(name, sizeof name, "sys/bus/pci/devices/0000:00:%02x.%u/config", devfn >> 3, devfn & 7);
        if (!enter(dir, name, TRAP_FILE_PCI_CONFIG, devfn, shared, error))
            return false;
    }
    std::string link = dir + "/dev/tty";
    // The old link names an earlier run's terminal, and symlink does not replace an existing name.
    unlink(link.c_str());
    if (symlink(tty.c_str(), link.c_str()) != 0) {
        error = "cannot link " + link;
        return false;
    }
    return true;
}

void fake_root_remove(const std::string &dir)
{
    std::error_code ec;
    // Links are removed without being followed, so the terminal behind dev/tty is untouched.
    // Errors are dropped.
    std::filesystem::remove_all(dir, ec);
}

int fake_root_hold_lock(const std::string &dir)
{
    std::string path = dir + "/run/kelvaros.lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // LOCK_NB makes a lock held elsewhere an immediate failure instead of a wait.
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0)
        return -1;
    char pid[32];
    int n = std::snprintf(pid, sizeof pid, "%ld\n", long(getpid()));
    // Emptied first, so that a shorter pid leaves no digits of a longer one behind it.
    if (ftruncate(fd, 0) != 0 || write(fd, pid, size_t(n)) != n) {
        close(fd);
        return -1;
    }
    // The caller must keep this descriptor open, since closing it gives up the lock.
    return fd;
}
