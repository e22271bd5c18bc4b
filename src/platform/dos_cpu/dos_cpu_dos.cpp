// INT 21h for the emulated CPU: the console, the keys, the vectors, the
// memory arena and the file handles, as DOS defines them, served from the
// simulated PC's screen, key script and current directory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../../seam/platform.h"
#include "../machine/sim_machine.h"
#include "dos_cpu.h"
#include "dos_cpu_machine.h"

namespace {

// ---------------------------------------------------------------------------
// Console
// ---------------------------------------------------------------------------

const uint8_t CTRL_C = 0x03;

// The standard output's bytes, as the native build's stream writes them:
// DOS programs end lines with CR LF, where the stream's own '\n' does both.
void console_write(const uint8_t *bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if (bytes[i] == '\r' && i + 1 < count && bytes[i + 1] == '\n')
            continue;  // LF alone goes to column 1 of the next row too
        out_putc(char(bytes[i]));
    }
}

// A key for a read: the end of the script ends the run.
bool next_key(DosCpu &cpu, uint8_t *key)
{
    if (sim_next_key(key))
        return true;
    cpu.end(SIM_EXIT_NO_KEY);
    return false;
}

// ---------------------------------------------------------------------------
// Names: DOS's rules over the simulated PC's current directory
// ---------------------------------------------------------------------------

bool dos_name_char(char c)
{
    return uint8_t(c) > 0x20 && !std::strchr("\"*+,:;<=>?[]|", c);
}

// One component as DOS takes it: up to 8 characters, a dot, up to 3.
bool short_component(const std::string &part, std::string &out)
{
    if (part == "." || part == "..") {
        out = part;
        return true;
    }
    size_t dot = part.find('.');
    std::string base = part.substr(0, dot), ext = dot == std::string::npos ? "" : part.substr(dot + 1);
    if (base.empty() || ext.find('.') != std::string::npos)
        return false;
    for (char c : base + ext)
        if (!dos_name_char(c))
            return false;
    out = base.substr(0, 8);
    if (!ext.empty())
        out += "." + ext.substr(0, 3);
    return true;
}

bool same_ignoring_case(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(uint8_t(a[i])) != std::toupper(uint8_t(b[i])))
            return false;
    return true;
}

// The entry of directory dir whose name matches part in any case; part
// itself when there is none (a file about to be made keeps its case).
std::string find_entry(const std::string &dir, const std::string &part)
{
    struct stat st;
    if (lstat((dir + "/" + part).c_str(), &st) == 0)
        return part;
    std::string found = part;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (same_ignoring_case(e->d_name, part)) {
                found = e->d_name;
                break;
            }
        closedir(d);
    }
    return found;
}

// The character devices that DOS finds under any extension and in any
// directory: its own, and the names of drivers that CONFIG.SYS installs
// (a memory manager, a CD-ROM driver) as DOS machines have them. What
// AX=4400h tells of each: the high byte of its attribute word and the
// low byte of the device information.
enum DeviceKind { DEVICE_CONSOLE, DEVICE_NUL, DEVICE_ABSENT, DEVICE_CLOCK, DEVICE_DRIVER };

struct DeviceName {
    const char *name;
    DeviceKind kind;
    uint8_t attribute_high;  // 80h a character device, 40h IOCTL, 20h output until busy
    uint8_t info;            // 80h a device, 40h not at the end, 08h clock, 04h NUL, 03h console
};

const DeviceName DEVICES[] = {
    {"CON", DEVICE_CONSOLE, 0x80, 0xD3},   {"NUL", DEVICE_NUL, 0x80, 0xC4},
    {"PRN", DEVICE_ABSENT, 0xA0, 0xC0},    {"AUX", DEVICE_ABSENT, 0x80, 0xC0},
    {"CLOCK$", DEVICE_CLOCK, 0x80, 0xC8},  {"COM1", DEVICE_ABSENT, 0x80, 0xC0},
    {"COM2", DEVICE_ABSENT, 0x80, 0xC0},   {"COM3", DEVICE_ABSENT, 0x80, 0xC0},
    {"COM4", DEVICE_ABSENT, 0x80, 0xC0},   {"LPT1", DEVICE_ABSENT, 0xA0, 0xC0},
    {"LPT2", DEVICE_ABSENT, 0xA0, 0xC0},   {"LPT3", DEVICE_ABSENT, 0xA0, 0xC0},
    // Installed drivers: they read empty and take writes, as DOSBox's
    // EMMXXXX0 was seen to.
    {"EMMXXXX0", DEVICE_DRIVER, 0xC0, 0xC0}, {"XMSXXXX0", DEVICE_DRIVER, 0xC0, 0xC0},
    {"CONFIG$", DEVICE_DRIVER, 0xC0, 0xC0},  {"MSCD001", DEVICE_DRIVER, 0xC0, 0xC0},
};

const DeviceName *device_named(const std::string &name)
{
    for (const DeviceName &d : DEVICES)
        if (name == d.name)
            return &d;
    return nullptr;
}

// The device a DOS name stands for ("" for none), with PRN: as PRN.
std::string device_of(const std::string &dos_path)
{
    std::string last = dos_path;
    if (!last.empty() && last.back() == ':' && last.size() > 2)
        last.pop_back();
    size_t cut = last.find_last_of("\\/:");
    if (cut != std::string::npos)
        last = last.substr(cut + 1);
    last = last.substr(0, last.find('.'));
    for (char &c : last)
        c = char(std::toupper(uint8_t(c)));
    return device_named(last) != nullptr ? last : "";
}

enum Resolved { NAME_OK, NAME_BAD_PATH, NAME_BAD_FILE };

// The host path of a DOS path on the current drive (C:). The directories
// on the way must exist; the last part need not.
Resolved resolve(const std::string &dos_path, std::string &host)
{
    std::string path = dos_path;
    if (path.size() >= 2 && path[1] == ':') {
        if (std::toupper(uint8_t(path[0])) != 'C')
            return NAME_BAD_PATH;
        path = path.substr(2);
    }
    for (char &c : path)
        if (c == '\\')
            c = '/';
    // The current directory is the drive's root: C:\ and \ name it too.
    std::string dir = sim().config.dir.empty() ? "." : sim().config.dir;
    while (!path.empty() && path[0] == '/')
        path = path.substr(1);
    std::vector<std::string> parts;
    for (size_t start = 0; start <= path.size();) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        bool last = i + 1 == parts.size();
        std::string part;
        if (!short_component(parts[i], part))
            return last ? NAME_BAD_FILE : NAME_BAD_PATH;
        dir += "/" + find_entry(dir, part);
        struct stat st;
        if (!last && (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
            return NAME_BAD_PATH;
    }
    host = dir;
    return NAME_OK;
}

// The name at DS:DX (or another pair) as a host path; false with the call
// failed as DOS fails it.
bool name_at(DosCpu &cpu, int seg_reg, int off_reg, std::string &dos_name, std::string &host)
{
    if (!cpu.asciiz(cpu.reg(seg_reg), cpu.reg(off_reg), dos_name)) {
        cpu.fail(DOS_PATH_NOT_FOUND);
        return false;
    }
    Resolved r = resolve(dos_name, host);
    if (r != NAME_OK) {
        cpu.fail(r == NAME_BAD_PATH ? DOS_PATH_NOT_FOUND : DOS_FILE_NOT_FOUND);
        return false;
    }
    return true;
}

// DOS knows a file without any write permission as read-only, whoever
// runs the bench (root could write it).
bool read_only(const struct stat &st) { return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0; }

uint16_t error_of_errno(int e)
{
    switch (e) {
    case ENOENT: return DOS_FILE_NOT_FOUND;
    case ENOTDIR: return DOS_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return DOS_TOO_MANY_FILES;
    default: return DOS_ACCESS_DENIED;
    }
}

// ---------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------

DosHandle *handle_of(DosCpu &cpu)
{
    uint16_t bx = cpu.reg(UC_X86_REG_BX);
    if (bx >= DOS_HANDLES || cpu.handles[bx].kind == DosHandle::CLOSED) {
        cpu.fail(DOS_BAD_HANDLE);
        return nullptr;
    }
    return &cpu.handles[bx];
}

// A read or write on a device handle, served as the device would: NUL
// and the installed drivers read empty and swallow; PRN, AUX, COMn and
// LPTn are hardware that is not there (a critical error). True once served.
bool device_transfer(DosCpu &cpu, const DosHandle &h, bool write)
{
    const DeviceName *d = h.kind == DosHandle::DEVICE ? device_named(h.device) : nullptr;
    if (d == nullptr || d->kind == DEVICE_CLOCK)
        return false;
    if (d->kind == DEVICE_NUL || d->kind == DEVICE_DRIVER) {
        cpu.succeed(write ? cpu.reg(UC_X86_REG_CX) : 0);
        return true;
    }
    DosCriticalError e;
    e.device = true;
    e.write = write;
    e.code = 0x02;
    e.where = "device " + h.device;
    dos_critical_error(cpu, e);
    return true;
}

// Reads and writes of other devices are not served: false once said so.
bool is_file(DosCpu &cpu, const DosHandle &h, uint8_t function)
{
    if (h.kind == DosHandle::FILE)
        return true;
    if (device_transfer(cpu, h, function == 0x40))
        return false;
    char what[48];
    std::snprintf(what, sizeof what, "INT 21h AH=%02Xh on device handle %u", function,
                  cpu.reg(UC_X86_REG_BX));
    cpu.unserved(what);
    return false;
}

int free_handle(DosCpu &cpu)
{
    for (int i = 0; i < DOS_HANDLES; ++i)
        if (cpu.handles[i].kind == DosHandle::CLOSED)
            return i;
    return -1;
}

void take_handle(DosCpu &cpu, const std::string &dos_name, const std::string &host, int fd,
                 bool readable, bool writable)
{
    int slot = free_handle(cpu);
    DosHandle h;
    h.kind = DosHandle::FILE;
    h.fd = fd;
    h.readable = readable;
    h.writable = writable;
    struct stat st;
    h.plain = lstat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    h.host = host;
    const SimConfig &config = sim().config;
    if (!config.read_error_file.empty() && config.read_error_file == dos_name)
        h.fail_after = config.read_error_after;
    cpu.handles[slot] = h;
    cpu.succeed(uint16_t(slot));
}

// A name at DS:DX that is a device gets a handle of it: true once done.
bool device_opened(DosCpu &cpu, bool readable, bool writable)
{
    std::string name;
    if (!cpu.asciiz(cpu.reg(UC_X86_REG_DS), cpu.reg(UC_X86_REG_DX), name))
        return false;
    std::string device = device_of(name);
    if (device.empty())
        return false;
    int slot = free_handle(cpu);
    if (slot < 0) {
        cpu.fail(DOS_TOO_MANY_FILES);
        return true;
    }
    DosHandle h;
    h.kind = device_named(device)->kind == DEVICE_CONSOLE ? DosHandle::CONSOLE : DosHandle::DEVICE;
    h.device = device;
    h.readable = readable;
    h.writable = writable;
    cpu.handles[slot] = h;
    cpu.succeed(uint16_t(slot));
    return true;
}

// The --disk-fault that a write to the file at host meets: the writes'
// count, or 0 for the create.
const SimDosSetup::DiskFault *disk_fault(const std::string &host, uint64_t writes)
{
    for (const SimDosSetup::DiskFault &f : dos_setup().disk_faults) {
        std::string at;
        if (resolve(f.name, at) == NAME_OK && same_ignoring_case(at, host) &&
            (f.at_write == 0 ? writes == 0 : writes >= f.at_write))
            return &f;
    }
    return nullptr;
}

void disk_critical_error(DosCpu &cpu, const SimDosSetup::DiskFault &f)
{
    DosCriticalError e;
    e.code = f.not_ready ? 0x02 : 0x00;
    e.where = "drive C";
    dos_critical_error(cpu, e);
}

// 3Ch: create or truncate; CX bit 0 makes the new file read-only. 5Bh
// (only_new): create a new file; any entry of that name (a file, a
// directory, a link, even one to nothing) is refused, as DOS refuses an
// existing name. A file made new lies on the full disk of --write-error.
void file_create(DosCpu &cpu, bool only_new)
{
    std::string name, host;
    if (device_opened(cpu, true, true))
        return;
    if (!name_at(cpu, UC_X86_REG_DS, UC_X86_REG_DX, name, host))
        return;
    if (free_handle(cpu) < 0)
        return cpu.fail(DOS_TOO_MANY_FILES);
    if (const SimDosSetup::DiskFault *f = disk_fault(host, 0))
        return disk_critical_error(cpu, *f);
    mode_t mode = (cpu.reg(UC_X86_REG_CX) & 0x01) ? 0444 : 0666;
    if (only_new) {
        int fd = open(host.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
        if (fd < 0)
            return cpu.fail(errno == EEXIST ? uint16_t(DOS_FILE_EXISTS) : error_of_errno(errno));
        take_handle(cpu, name, host, fd, true, true);
        cpu.handles[cpu.reg(UC_X86_REG_AX)].made_new = true;
        const SimConfig &config = sim().config;
        if (!config.write_error_file.empty() && config.write_error_file == name)
            cpu.handles[cpu.reg(UC_X86_REG_AX)].disk_room = config.write_error_after;
        return;
    }
    struct stat st;
    if (stat(host.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && read_only(st))))
        return cpu.fail(DOS_ACCESS_DENIED);
    int fd = open(host.c_str(), O_RDWR | O_CREAT | O_TRUNC, mode);
    if (fd < 0)
        fd = open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);  // a device
    if (fd < 0)
        return cpu.fail(error_of_errno(errno));
    take_handle(cpu, name, host, fd, true, true);
}

// 60h: the true name of DS:SI into ES:DI (128 bytes). The simulated PC's
// directory is not a DOS drive's tree: the host's own full path, upper
// case, stands for it, so that two names of one file give one true name.
void true_name(DosCpu &cpu)
{
    std::string name, host;
    if (!name_at(cpu, UC_X86_REG_DS, UC_X86_REG_SI, name, host))
        return;
    size_t slash = host.find_last_of('/');
    char *dir = realpath(host.substr(0, slash).c_str(), nullptr);
    if (dir == nullptr)
        return cpu.fail(DOS_PATH_NOT_FOUND);
    std::string full = "C:" + std::string(dir) + host.substr(slash);
    std::free(dir);
    if (full.size() >= 128)
        return cpu.fail(DOS_PATH_NOT_FOUND);
    for (char &c : full)
        c = c == '/' ? '\\' : char(std::toupper(uint8_t(c)));
    std::memcpy(cpu.at(cpu.reg(UC_X86_REG_ES), cpu.reg(UC_X86_REG_DI)), full.c_str(), full.size() + 1);
    cpu.set_carry(false);
}

// 3Dh: AL's low three bits are the access: 0 read, 1 write, 2 both.
void file_open_handle(DosCpu &cpu)
{
    std::string name, host;
    uint8_t access = cpu.al() & 0x07;
    if (access > 2)
        return cpu.fail(DOS_BAD_ACCESS_CODE);
    if (device_opened(cpu, access != 1, access != 0))
        return;
    if (!name_at(cpu, UC_X86_REG_DS, UC_X86_REG_DX, name, host))
        return;
    if (free_handle(cpu) < 0)
        return cpu.fail(DOS_TOO_MANY_FILES);
    const SimDosSetup::DiskFault *f = access != 0 ? disk_fault(host, 0) : nullptr;
    if (f != nullptr)
        return disk_critical_error(cpu, *f);
    struct stat st;
    if (stat(host.c_str(), &st) != 0)
        return cpu.fail(error_of_errno(errno));
    if (S_ISDIR(st.st_mode) || (access != 0 && S_ISREG(st.st_mode) && read_only(st)))
        return cpu.fail(DOS_ACCESS_DENIED);
    static const int FLAGS[3] = {O_RDONLY, O_WRONLY, O_RDWR};
    int fd = open(host.c_str(), FLAGS[access]);
    if (fd < 0)
        return cpu.fail(error_of_errno(errno));
    take_handle(cpu, name, host, fd, access != 1, access != 0);
}

void file_close_handle(DosCpu &cpu)
{
    DosHandle *h = handle_of(cpu);
    if (h == nullptr)
        return;
    bool ok = h->fd < 0 || close(h->fd) == 0;
    *h = DosHandle();
    if (!ok)
        return cpu.fail(DOS_ACCESS_DENIED);
    cpu.set_carry(false);
}

// 3Fh. The bad spot of --read-error gives the bytes before it, then a
// read fault on the next read.
// 3Fh on the console: a line typed with its echo and ended by Enter, given
// back with CR LF as DOS's console device does, and what does not fit kept
// for the next read.
void console_read(DosCpu &cpu)
{
    if (cpu.console_line.empty()) {
        if (dos_check_break(cpu))
            return;
        for (;;) {
            uint8_t key;
            if (!next_key(cpu, &key))
                return;
            if (key == '\r') {
                cpu.console_line += "\r\n";
                console_write(reinterpret_cast<const uint8_t *>("\r\n"), 2);
                break;
            }
            if (key == '\b') {
                if (!cpu.console_line.empty()) {
                    cpu.console_line.pop_back();
                    console_write(reinterpret_cast<const uint8_t *>("\b \b"), 3);
                }
                continue;
            }
            cpu.console_line += char(key);
            console_write(&key, 1);
        }
    }
    uint16_t count = uint16_t(std::min<size_t>(cpu.reg(UC_X86_REG_CX), cpu.console_line.size()));
    std::memcpy(cpu.at(cpu.reg(UC_X86_REG_DS), cpu.reg(UC_X86_REG_DX)), cpu.console_line.data(), count);
    cpu.console_line.erase(0, count);
    cpu.succeed(count);
}

void file_read(DosCpu &cpu)
{
    DosHandle *h = handle_of(cpu);
    if (h == nullptr)
        return;
    if (h->kind == DosHandle::CONSOLE && h->readable)
        return console_read(cpu);
    if (!is_file(cpu, *h, 0x3F))
        return;
    if (!h->readable)
        return cpu.fail(DOS_ACCESS_DENIED);
    uint64_t count = cpu.reg(UC_X86_REG_CX);
    if (h->bytes_read >= h->fail_after && count > 0)
        return cpu.fail(DOS_READ_FAULT);
    if (h->fail_after - h->bytes_read < count)
        count = h->fail_after - h->bytes_read;
    uint16_t ds = cpu.reg(UC_X86_REG_DS), dx = cpu.reg(UC_X86_REG_DX);
    ssize_t got = read(h->fd, cpu.at(ds, dx), size_t(count));  // DS:DX + 64 KB stays in memory
    if (got < 0)
        return cpu.fail(DOS_READ_FAULT);
    h->bytes_read += uint64_t(got);
    // The bytes went into memory behind the CPU's back: code it translated
    // from there before is stale.
    if (got > 0) {
        uint64_t begin = uint64_t(ds) * 16 + dx;
        cpu.code_written(begin, begin + uint64_t(got));
    }
    cpu.succeed(uint16_t(got));
}

// 40h. A full disk is a short count without carry; CX = 0 cuts the file
// at the handle's position.
void file_write(DosCpu &cpu)
{
    DosHandle *h = handle_of(cpu);
    if (h == nullptr)
        return;
    uint16_t ds = cpu.reg(UC_X86_REG_DS), dx = cpu.reg(UC_X86_REG_DX), cx = cpu.reg(UC_X86_REG_CX);
    if (h->kind == DosHandle::CONSOLE) {
        if (dos_check_break(cpu))
            return;
        console_write(cpu.at(ds, dx), cx);
        return cpu.succeed(cx);
    }
    if (!is_file(cpu, *h, 0x40))
        return;
    if (!h->writable)
        return cpu.fail(DOS_ACCESS_DENIED);
    if (const SimDosSetup::DiskFault *f = disk_fault(h->host, ++h->writes))
        return disk_critical_error(cpu, *f);
    if (cx == 0) {
        off_t here = lseek(h->fd, 0, SEEK_CUR);
        if (here < 0 || ftruncate(h->fd, here) != 0)
            return cpu.fail(DOS_ACCESS_DENIED);
        return cpu.succeed(0);
    }
    // A full disk takes what still fits, and DOS says so by the count alone.
    size_t room = h->disk_room - h->bytes_written < cx ? size_t(h->disk_room - h->bytes_written) : cx;
    size_t done = 0;
    while (done < room) {
        ssize_t n = write(h->fd, cpu.at(ds, uint16_t(dx + done)), room - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != ENOSPC && errno != EFBIG)
            return cpu.fail(DOS_WRITE_FAULT);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    h->bytes_written += done;
    cpu.succeed(uint16_t(done));
}

// 42h: AL 0 from the start, 1 from here, 2 from the end; CX:DX the offset.
void file_seek(DosCpu &cpu)
{
    DosHandle *h = handle_of(cpu);
    if (h == nullptr)
        return;
    uint8_t whence = cpu.al();
    if (whence > 2)
        return cpu.fail(DOS_BAD_FUNCTION);
    if (h->kind != DosHandle::FILE) {
        cpu.set_reg(UC_X86_REG_DX, 0);
        return cpu.succeed(0);
    }
    uint32_t raw = uint32_t(cpu.reg(UC_X86_REG_CX)) << 16 | cpu.reg(UC_X86_REG_DX);
    off_t offset = whence == 0 ? off_t(raw) : off_t(int32_t(raw));
    static const int WHENCE[3] = {SEEK_SET, SEEK_CUR, SEEK_END};
    off_t at = lseek(h->fd, offset, WHENCE[whence]);
    if (at < 0)
        return cpu.fail(DOS_SEEK_ERROR);
    cpu.set_reg(UC_X86_REG_DX, uint16_t(uint64_t(at) >> 16));
    cpu.succeed(uint16_t(at));
}

// 44h AL=00h: the device information word of a handle in DX, as DOS
// gives it: for a device, its attribute word's high byte over bit 7 and
// the device's bits; for a file, the drive (C: = 2) and bit 6 until the
// handle has written. A host entry that is no plain file (a device node
// through a link) is a device to the program.
void handle_info(DosCpu &cpu)
{
    if (cpu.al() != 0x00) {
        char what[40];
        std::snprintf(what, sizeof what, "INT 21h AX=%04Xh", cpu.reg(UC_X86_REG_AX));
        return cpu.unserved(what);
    }
    DosHandle *h = handle_of(cpu);
    if (h == nullptr)
        return;
    const uint16_t DEVICE = 0x80, NOT_WRITTEN = 0x40, DRIVE_C = 2;
    uint16_t info;
    if (h->kind == DosHandle::FILE)
        info = h->plain ? uint16_t(DRIVE_C | (h->writes == 0 ? NOT_WRITTEN : 0)) : DEVICE;
    else {
        const DeviceName *d = device_named(h->device);
        info = d != nullptr ? uint16_t(d->attribute_high << 8 | d->info) : uint16_t(0x80D3);
    }
    cpu.set_reg(UC_X86_REG_DX, info);
    cpu.succeed(info);
}

// 41h: delete a file; a read-only one or a directory is refused.
void file_delete(DosCpu &cpu)
{
    std::string name, host;
    if (!name_at(cpu, UC_X86_REG_DS, UC_X86_REG_DX, name, host))
        return;
    struct stat st;
    if (lstat(host.c_str(), &st) != 0)
        return cpu.fail(error_of_errno(errno));
    if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && read_only(st)))
        return cpu.fail(DOS_ACCESS_DENIED);
    if (unlink(host.c_str()) != 0)
        return cpu.fail(error_of_errno(errno));
    cpu.set_carry(false);
}

// 56h: rename DS:DX to ES:DI; an existing target is refused, as DOS does.
void file_rename(DosCpu &cpu)
{
    std::string from_name, from, to_name, to;
    if (!name_at(cpu, UC_X86_REG_DS, UC_X86_REG_DX, from_name, from) ||
        !name_at(cpu, UC_X86_REG_ES, UC_X86_REG_DI, to_name, to))
        return;
    struct stat st;
    if (lstat(from.c_str(), &st) != 0)
        return cpu.fail(error_of_errno(errno));
    if (lstat(to.c_str(), &st) == 0)
        return cpu.fail(DOS_ACCESS_DENIED);
    if (rename(from.c_str(), to.c_str()) != 0)
        return cpu.fail(errno == EXDEV ? uint16_t(DOS_NOT_SAME_DEVICE) : error_of_errno(errno));
    cpu.set_carry(false);
}

// 43h: AL 0 reads the attributes into CX, AL 1 sets the read-only bit.
void file_attributes(DosCpu &cpu)
{
    std::string name, host;
    if (cpu.al() > 1)
        return cpu.fail(DOS_BAD_FUNCTION);
    if (!name_at(cpu, UC_X86_REG_DS, UC_X86_REG_DX, name, host))
        return;
    struct stat st;
    if (stat(host.c_str(), &st) != 0)
        return cpu.fail(error_of_errno(errno));
    if (cpu.al() == 0) {
        uint16_t attributes = uint16_t((read_only(st) ? 0x01 : 0) | (S_ISDIR(st.st_mode) ? 0x10 : 0));
        cpu.set_reg(UC_X86_REG_CX, attributes);
        return cpu.succeed(attributes);
    }
    mode_t mode = (cpu.reg(UC_X86_REG_CX) & 0x01) ? (st.st_mode & ~mode_t(0222)) : (st.st_mode | 0200);
    if (chmod(host.c_str(), mode & 07777) != 0)
        return cpu.fail(DOS_ACCESS_DENIED);
    cpu.set_carry(false);
}

// ---------------------------------------------------------------------------
// Memory control blocks
// ---------------------------------------------------------------------------

struct Mcb {
    uint8_t *bytes;
    bool last() const { return bytes[0] == 'Z'; }
    bool valid() const { return bytes[0] == 'M' || bytes[0] == 'Z'; }
    uint16_t owner() const { return uint16_t(bytes[1] | bytes[2] << 8); }
    uint16_t size() const { return uint16_t(bytes[3] | bytes[4] << 8); }
    void set(uint8_t kind, uint16_t owner, uint16_t size)
    {
        bytes[0] = kind;
        bytes[1] = uint8_t(owner);
        bytes[2] = uint8_t(owner >> 8);
        bytes[3] = uint8_t(size);
        bytes[4] = uint8_t(size >> 8);
    }
};

Mcb mcb_at(DosCpu &cpu, uint16_t segment) { return Mcb{cpu.at(segment, 0)}; }

// Joins every free block with the free blocks after it; false when the
// chain is broken (the program wrote over an MCB).
bool arena_merge(DosCpu &cpu)
{
    uint16_t seg = FIRST_MCB_SEGMENT;
    for (;;) {
        Mcb m = mcb_at(cpu, seg);
        if (!m.valid())
            return false;
        if (m.last())
            return true;
        uint16_t next = uint16_t(seg + m.size() + 1);
        Mcb n = mcb_at(cpu, next);
        if (!n.valid())
            return false;
        if (m.owner() == 0 && n.owner() == 0) {
            m.set(n.bytes[0], 0, uint16_t(m.size() + n.size() + 1));
            continue;
        }
        seg = next;
    }
}

// Cuts block m (at seg) to size paragraphs; the rest becomes a free block.
void arena_split(DosCpu &cpu, uint16_t seg, uint16_t size)
{
    Mcb m = mcb_at(cpu, seg);
    if (m.size() <= size)
        return;
    uint8_t kind = m.bytes[0];
    uint16_t rest = uint16_t(m.size() - size - 1);
    m.set('M', m.owner(), size);
    mcb_at(cpu, uint16_t(seg + size + 1)).set(kind, 0, rest);
}

// The MCB of the block at segment block, if the chain has one there.
bool arena_find(DosCpu &cpu, uint16_t block, uint16_t *mcb)
{
    for (uint16_t seg = FIRST_MCB_SEGMENT;;) {
        Mcb m = mcb_at(cpu, seg);
        if (!m.valid())
            return false;
        if (uint16_t(seg + 1) == block) {
            *mcb = seg;
            return m.owner() != 0;
        }
        if (m.last())
            return false;
        seg = uint16_t(seg + m.size() + 1);
    }
}

uint16_t arena_largest(DosCpu &cpu)
{
    uint16_t largest = 0;
    for (uint16_t seg = FIRST_MCB_SEGMENT;;) {
        Mcb m = mcb_at(cpu, seg);
        if (m.owner() == 0 && m.size() > largest)
            largest = m.size();
        if (m.last())
            return largest;
        seg = uint16_t(seg + m.size() + 1);
    }
}

// 48h: first fit of BX paragraphs.
void memory_allocate(DosCpu &cpu)
{
    uint16_t want = cpu.reg(UC_X86_REG_BX);
    if (!arena_merge(cpu))
        return cpu.fail(DOS_MCB_DESTROYED);
    for (uint16_t seg = FIRST_MCB_SEGMENT;;) {
        Mcb m = mcb_at(cpu, seg);
        if (m.owner() == 0 && m.size() >= want) {
            arena_split(cpu, seg, want);
            mcb_at(cpu, seg).set(m.bytes[0], cpu.psp, want);
            return cpu.succeed(uint16_t(seg + 1));
        }
        if (m.last())
            break;
        seg = uint16_t(seg + m.size() + 1);
    }
    cpu.set_reg(UC_X86_REG_BX, arena_largest(cpu));
    cpu.fail(DOS_NO_MEMORY);
}

// 49h: the block at ES.
void memory_free(DosCpu &cpu)
{
    uint16_t mcb;
    if (!arena_merge(cpu))
        return cpu.fail(DOS_MCB_DESTROYED);
    if (!arena_find(cpu, cpu.reg(UC_X86_REG_ES), &mcb))
        return cpu.fail(DOS_BAD_BLOCK);
    Mcb m = mcb_at(cpu, mcb);
    m.set(m.bytes[0], 0, m.size());
    cpu.set_carry(false);
}

// 4Ah: the block at ES to BX paragraphs, growing into free blocks after it.
void memory_resize(DosCpu &cpu)
{
    uint16_t want = cpu.reg(UC_X86_REG_BX), mcb;
    if (!arena_merge(cpu))
        return cpu.fail(DOS_MCB_DESTROYED);
    if (!arena_find(cpu, cpu.reg(UC_X86_REG_ES), &mcb))
        return cpu.fail(DOS_BAD_BLOCK);
    Mcb m = mcb_at(cpu, mcb);
    uint32_t room = m.size();
    if (!m.last()) {
        Mcb next = mcb_at(cpu, uint16_t(mcb + m.size() + 1));
        if (next.owner() == 0)
            room += next.size() + 1u;
    }
    if (want > room) {
        cpu.set_reg(UC_X86_REG_BX, uint16_t(room));
        return cpu.fail(DOS_NO_MEMORY);
    }
    if (room > m.size()) {  // take the free block after it whole, then cut
        Mcb next = mcb_at(cpu, uint16_t(mcb + m.size() + 1));
        m.set(next.bytes[0], m.owner(), uint16_t(room));
    }
    arena_split(cpu, mcb, want);
    cpu.set_carry(false);
}

// ---------------------------------------------------------------------------
// Vectors, the process, the dispatch
// ---------------------------------------------------------------------------

void set_vector(DosCpu &cpu)
{
    uint16_t at = uint16_t(cpu.al() * 4);
    cpu.set_word(0, at, cpu.reg(UC_X86_REG_DX));
    cpu.set_word(0, uint16_t(at + 2), cpu.reg(UC_X86_REG_DS));
    if (cpu.al() == 0x08 || cpu.al() == 0x1C)
        dos_timer_hooked(cpu);
}

void get_vector(DosCpu &cpu)
{
    uint16_t at = uint16_t(cpu.al() * 4);
    cpu.set_reg(UC_X86_REG_BX, cpu.word(0, at));
    cpu.set_reg(UC_X86_REG_ES, cpu.word(0, uint16_t(at + 2)));
}

// The key functions read the standard input: a redirected one gives its
// bytes, and at its end Ctrl-Z for ever, as DOS does. A program that keeps
// reading there would never end: the run is stopped.
const uint32_t READS_PAST_END_MAX = 1000;

bool redirected_key(DosCpu &cpu, uint8_t *key)
{
    DosHandle &in = cpu.handles[0];
    uint8_t byte = 0;
    if (in.kind == DosHandle::FILE && in.readable && read(in.fd, &byte, 1) == 1) {
        *key = byte;
        return true;
    }
    if (++cpu.reads_past_end >= READS_PAST_END_MAX) {
        char why[120];
        std::snprintf(why, sizeof why,
                      "the DOS program read a key from its redirected input %u times at its end",
                      unsigned(cpu.reads_past_end));
        cpu.stop(why);
        return false;
    }
    *key = 0x1A;
    return true;
}

void read_key(DosCpu &cpu, bool check_break)
{
    if (check_break && dos_check_break(cpu))
        return;
    uint8_t key;
    if (cpu.handles[0].kind != DosHandle::CONSOLE ? !redirected_key(cpu, &key)
                                                   : !next_key(cpu, &key))
        return;
    cpu.set_reg(UC_X86_REG_AX, uint16_t((cpu.reg(UC_X86_REG_AX) & 0xFF00) | key));
}

// The console output functions write the standard output, wherever it goes.
void stdout_write(DosCpu &cpu, const uint8_t *bytes, size_t count)
{
    DosHandle &out = cpu.handles[1];
    if (out.kind == DosHandle::CONSOLE)
        return console_write(bytes, count);
    if (out.kind == DosHandle::FILE && out.writable)
        for (size_t done = 0; done < count;) {
            ssize_t n = write(out.fd, bytes + done, count - done);
            if (n <= 0)
                return;
            done += size_t(n);
        }
}

void write_char(DosCpu &cpu)
{
    if (dos_check_break(cpu))
        return;
    uint8_t c = uint8_t(cpu.reg(UC_X86_REG_DX));
    stdout_write(cpu, &c, 1);
    cpu.set_reg(UC_X86_REG_AX, uint16_t((cpu.reg(UC_X86_REG_AX) & 0xFF00) | c));
}

// 09h: the text at DS:DX up to '$'.
void write_dollar_string(DosCpu &cpu)
{
    if (dos_check_break(cpu))
        return;
    uint16_t ds = cpu.reg(UC_X86_REG_DS), dx = cpu.reg(UC_X86_REG_DX);
    std::string text;
    for (uint16_t i = 0; i < 0xFFFF && *cpu.at(ds, uint16_t(dx + i)) != '$'; ++i)
        text += char(*cpu.at(ds, uint16_t(dx + i)));
    stdout_write(cpu, reinterpret_cast<const uint8_t *>(text.data()), text.size());
    cpu.set_reg(UC_X86_REG_AX, uint16_t((cpu.reg(UC_X86_REG_AX) & 0xFF00) | '$'));
}

// Every call as a line of the trace, between the port accesses it falls
// among.
void trace_call(DosCpu &cpu)
{
    if (!sim().trace_on())
        return;
    char line[32];
    std::snprintf(line, sizeof line, "int 21 ax=%04x", cpu.reg(UC_X86_REG_AX));
    sim().trace_line(line);
}

}  // namespace

void dos_serve_int21(DosCpu &cpu)
{
    trace_call(cpu);
    switch (cpu.ah()) {
    case 0x00: return cpu.end(0);
    case 0x02: return write_char(cpu);
    case 0x07: return read_key(cpu, false);
    case 0x08: return read_key(cpu, true);
    case 0x09: return write_dollar_string(cpu);
    case 0x25: return set_vector(cpu);
    case 0x35: return get_vector(cpu);
    case 0x3C: return file_create(cpu, false);
    case 0x3D: return file_open_handle(cpu);
    case 0x3E: return file_close_handle(cpu);
    case 0x3F: return file_read(cpu);
    case 0x40: return file_write(cpu);
    case 0x41: return file_delete(cpu);
    case 0x42: return file_seek(cpu);
    case 0x43: return file_attributes(cpu);
    case 0x44: return handle_info(cpu);
    case 0x48: return memory_allocate(cpu);
    case 0x49: return memory_free(cpu);
    case 0x4A: return memory_resize(cpu);
    case 0x4C: return cpu.end(cpu.al());
    case 0x56: return file_rename(cpu);
    case 0x5B: return file_create(cpu, true);
    case 0x60: return true_name(cpu);
    default: break;
    }
    char what[40];
    std::snprintf(what, sizeof what, "INT 21h AH=%02Xh", cpu.ah());
    cpu.unserved(what);
}

void dos_arena_init(DosCpu &cpu, uint16_t *environment, uint16_t *psp)
{
    uint16_t env_mcb = FIRST_MCB_SEGMENT;
    uint16_t prog_mcb = uint16_t(env_mcb + ENVIRONMENT_PARAGRAPHS + 1);
    *environment = uint16_t(env_mcb + 1);
    *psp = uint16_t(prog_mcb + 1);
    mcb_at(cpu, env_mcb).set('M', *psp, ENVIRONMENT_PARAGRAPHS);
    mcb_at(cpu, prog_mcb).set('Z', *psp, uint16_t(MEMORY_TOP_SEGMENT - prog_mcb - 1));
}

bool dos_check_break(DosCpu &cpu)
{
    SimMachine &m = sim();
    if ((m.observer != nullptr && m.observer->keys_of_its_own()) || m.key_pos >= m.config.keys.size() ||
        uint8_t(m.config.keys[m.key_pos]) != CTRL_C)
        return false;
    uint8_t key;
    (void)sim_next_key(&key);  // the Ctrl-C just seen at the head: DOS takes it
    console_write(reinterpret_cast<const uint8_t *>("^C\r\n"), 4);
    // DOS calls INT 23h in place of the function; when the handler returns
    // with IRET the function is made again from its INT 21h.
    dos_enter_vector(cpu, 0x23, uint16_t(cpu.reg(UC_X86_REG_IP) - 2));
    return true;
}

void dos_enter_vector(DosCpu &cpu, uint8_t vector, uint16_t return_ip)
{
    uint16_t sp = cpu.reg(UC_X86_REG_SP), ss = cpu.reg(UC_X86_REG_SS);
    uint16_t flags = cpu.reg(UC_X86_REG_FLAGS);
    sp = uint16_t(sp - 6);
    cpu.set_word(ss, uint16_t(sp + 4), flags);
    cpu.set_word(ss, uint16_t(sp + 2), cpu.reg(UC_X86_REG_CS));
    cpu.set_word(ss, sp, return_ip);
    cpu.set_reg(UC_X86_REG_SP, sp);
    cpu.set_reg(UC_X86_REG_FLAGS, uint16_t(flags & ~0x0300));  // IF and TF off
    cpu.set_reg(UC_X86_REG_CS, cpu.word(0, uint16_t(vector * 4 + 2)));
    cpu.set_reg(UC_X86_REG_IP, cpu.word(0, uint16_t(vector * 4)));
}

void dos_close_all(DosCpu &cpu)
{
    for (DosHandle &h : cpu.handles) {
        if (h.fd >= 0)
            close(h.fd);
        h = DosHandle();
    }
}

// ---------------------------------------------------------------------------
// Critical errors (INT 24h)
// ---------------------------------------------------------------------------

namespace {

const int CALL_REGS[13] = {UC_X86_REG_AX, UC_X86_REG_BX, UC_X86_REG_CX, UC_X86_REG_DX,
                           UC_X86_REG_SI, UC_X86_REG_DI, UC_X86_REG_BP, UC_X86_REG_DS,
                           UC_X86_REG_ES, UC_X86_REG_SP, UC_X86_REG_CS, UC_X86_REG_IP,
                           UC_X86_REG_FLAGS};

void save_call(DosCpu &cpu)
{
    for (int i = 0; i < 13; ++i)
        cpu.critical.regs[i] = cpu.reg(CALL_REGS[i]);
}

void restore_call(DosCpu &cpu)
{
    for (int i = 0; i < 13; ++i)
        cpu.set_reg(CALL_REGS[i], cpu.critical.regs[i]);
}

const uint16_t DOS_FAIL_ON_INT24 = 0x53;

// The DOS call after the answer, its registers as the program made it.
void answer(DosCpu &cpu, uint8_t al)
{
    restore_call(cpu);
    cpu.critical.active = false;
    switch (al) {
    case 0:  // Ignore: as if the transfer had been made
        if (cpu.ah() == 0x40 || cpu.ah() == 0x3F)
            return cpu.succeed(cpu.ah() == 0x40 ? cpu.reg(UC_X86_REG_CX) : 0);
        return cpu.fail(DOS_FAIL_ON_INT24);
    case 1:  // Retry: the INT 21h once more
        cpu.set_reg(UC_X86_REG_IP, uint16_t(cpu.reg(UC_X86_REG_IP) - 2));
        return;
    case 2:
        std::fprintf(stderr, "kelvaros-sim: the DOS program was ended by Abort at a critical "
                             "error\n");
        return cpu.end(0);
    default: return cpu.fail(DOS_FAIL_ON_INT24);
    }
}

std::string prompt_text(const DosCriticalError &e)
{
    const char *what = e.code == 0x00   ? "Write protect"
                       : e.code == 0x02 ? "Not ready"
                       : e.code == 0x0A ? "Write fault"
                                        : "Read fault";
    return std::string("\r\n") + what + " error " + (e.write ? "writing " : "reading ") + e.where +
           "\r\nAbort, Retry, Fail?";
}

// DOS's own handler: the prompt on the console, and a key that answers.
void default_handler(DosCpu &cpu, const DosCriticalError &e)
{
    std::string text = prompt_text(e);
    for (;;) {
        console_write(reinterpret_cast<const uint8_t *>(text.data()), text.size());
        uint8_t key;
        if (!next_key(cpu, &key))
            return;  // nobody answers: the PC waits there
        uint8_t up = uint8_t(std::toupper(key));
        const char *choice = std::strchr("IRAF", up);
        if (choice != nullptr && up != 'I') {
            uint8_t echo[3] = {up, '\r', '\n'};
            console_write(echo, sizeof echo);
            return answer(cpu, uint8_t(choice - "IRAF"));
        }
    }
}

}  // namespace

void dos_critical_error(DosCpu &cpu, const DosCriticalError &e)
{
    save_call(cpu);
    cpu.critical.active = true;
    if (sim().trace_on()) {
        std::string text = prompt_text(e);
        sim().trace_line("int 24 " + text.substr(2, text.find('\r', 2) - 2));
    }
    if (cpu.word(0, 0x24 * 4 + 2) == BIOS_ROM_SEGMENT)
        return default_handler(cpu, e);
    // AH: bit 7 a device, bits 3-5 Fail, Retry and Ignore allowed, bits 1-2
    // the data area, bit 0 a write. AL the drive, DI the error, BP:SI the
    // device's header.
    const uint16_t ALLOWED = 0x38, DATA_AREA = 0x04;
    uint16_t ah = uint16_t((e.device ? 0x80 : 0) | ALLOWED | DATA_AREA | (e.write ? 1 : 0));
    cpu.set_reg(UC_X86_REG_CS, BIOS_ROM_SEGMENT);
    cpu.set_reg(UC_X86_REG_AX, uint16_t(ah << 8 | (e.device ? 0 : 2)));
    cpu.set_reg(UC_X86_REG_DI, e.code);
    cpu.set_reg(UC_X86_REG_BP, BIOS_ROM_SEGMENT);
    cpu.set_reg(UC_X86_REG_SI, DEVICE_HEADER);
    // The handler returns with IRET to the BIOS's return point.
    dos_enter_vector(cpu, 0x24, CRITICAL_RETURN);
}

void dos_critical_answered(DosCpu &cpu)
{
    if (!cpu.critical.active)
        return cpu.stop("the DOS program reached DOS's critical-error return without an error");
    answer(cpu, cpu.al());
}

bool dos_redirect(DosCpu &cpu, std::string &error)
{
    const SimDosSetup &setup = dos_setup();
    struct {
        const std::string &name;
        int handle;
        bool output;
    } redirections[] = {{setup.stdin_name, 0, false}, {setup.stdout_name, 1, true}};
    for (const auto &r : redirections) {
        if (r.name.empty())
            continue;
        DosHandle h;
        std::string device = device_of(r.name), host;
        if (!device.empty()) {
            h.kind = device == "CON" ? DosHandle::CONSOLE : DosHandle::DEVICE;
            h.device = device;
        } else if (resolve(r.name, host) != NAME_OK) {
            error = "the redirection " + r.name + " names no file of the simulated PC";
            return false;
        } else {
            h.fd = r.output ? open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666)
                            : open(host.c_str(), O_RDONLY);
            if (h.fd < 0) {
                error = "the redirection " + r.name + " cannot be opened: " + std::strerror(errno);
                return false;
            }
            h.kind = DosHandle::FILE;
            h.plain = true;
            h.host = host;
        }
        h.readable = !r.output;
        h.writable = r.output;
        cpu.handles[r.handle] = h;
    }
    return true;
}
