// Stream files over DOS handles (INT 21h 3Ch/3Dh/3Eh/3Fh/40h/42h, 5Bh),
// with the C library's text mode for "r" and a write buffer for "wb"; what
// a name is from its attributes (43h), and one file's two names told by
// their true names (60h).
#include <cstdarg>

#include "../common/textfmt.h"
#include "dos_runtime.h"
#include "real_int.h"

namespace {

// The tool holds two streams at a time, plus the probe of the overwrite
// question or an update's copy of the flash; one slot to spare.
const int FILE_SLOTS = 4;
PlatFile slots[FILE_SLOTS];

const uint8_t CTRL_Z = 0x1A;

// ---------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------

bool handle_seek(uint16_t handle, uint8_t whence, uint32_t offset, uint32_t *position)
{
    RealRegs r = regs_ax(uint16_t(0x4200 | whence));
    r.ebx = handle;
    r.ecx = offset >> 16;
    r.edx = offset & 0xFFFF;
    dos_call(r);
    if (r.carry)
        return false;
    if (position != nullptr)
        *position = (r.edx & 0xFFFF) << 16 | (r.eax & 0xFFFF);
    return true;
}

// Reads or writes count bytes; returns how many moved, or -1 on an error.
int32_t handle_transfer(uint8_t function, uint16_t handle, void *bytes, uint16_t count)
{
    RealRegs r = regs_ax(uint16_t(function << 8));
    r.ebx = handle;
    r.ecx = count;
    r.edx = near_offset(bytes);
    dos_call(r);
    return r.carry ? -1 : int32_t(r.ax());
}

bool handle_close(uint16_t handle)
{
    RealRegs r = regs_ax(0x3E00);
    r.ebx = handle;
    dos_call(r);
    return !r.carry;
}

// ---------------------------------------------------------------------------
// Buffers
// ---------------------------------------------------------------------------

// Writes out the buffer. A short write is a full disk, which DOS reports
// without carry: it fails all the same.
bool flush_writes(PlatFile *f)
{
    if (f->fill == 0)
        return f->error == 0;
    int32_t written = handle_transfer(0x40, f->handle, f->buffer, f->fill);
    if (written != int32_t(f->fill))
        f->error = 1;
    f->fill = 0;
    return f->error == 0;
}

// The next sector from DOS, and its first byte.
__attribute__((noinline)) int16_t refill(PlatFile *f)
{
    if (f->at_end || f->error)
        return FILE_EOF;
    int32_t got = handle_transfer(0x3F, f->handle, f->buffer, sizeof f->buffer);
    if (got < 0)
        f->error = 1;
    if (got <= 0) {
        f->at_end = 1;
        return FILE_EOF;
    }
    f->fill = uint16_t(got);
    f->next = 1;
    return f->buffer[0];
}

// Inline where it is called, once a byte: a call frame would cost more
// than taking the byte from the buffer.
inline int16_t raw_getc(PlatFile *f)
{
    if (f->next == f->fill)
        return refill(f);
    return f->buffer[f->next++];
}

int16_t scan_get(void *context) { return file_getc(static_cast<PlatFile *>(context)); }
void scan_unget(void *context, int16_t c) { static_cast<PlatFile *>(context)->pushed = c; }

}  // namespace

// ---------------------------------------------------------------------------
// Stream operations
// ---------------------------------------------------------------------------

namespace {

PlatFile *free_slot(void)
{
    for (PlatFile &slot : slots)
        if (!slot.in_use)
            return &slot;
    return nullptr;
}

PlatFile *stream_of(PlatFile *f, uint16_t handle, bool writing, bool text)
{
    f->handle = handle;
    f->in_use = 1;
    f->writing = writing ? 1 : 0;
    f->text = text ? 1 : 0;
    f->at_end = f->error = 0;
    f->pushed = -1;
    f->fill = f->next = 0;
    return f;
}

// AX=4400h: the handle's device information, bit 7 for a device (NUL,
// PRN, an installed driver's name ...): no file to read, write or rename
// over. A handle DOS will not describe is taken for one too.
bool handle_is_device(uint16_t handle)
{
    RealRegs info = regs_ax(0x4400);
    info.ebx = handle;
    dos_call(info);
    const uint16_t IS_DEVICE = 1 << 7;
    return info.carry || (info.edx & IS_DEVICE);
}

// 3Dh AL=0 (or another access code): the handle, or -1.
int32_t open_handle(const char *name, uint8_t access)
{
    RealRegs r = regs_ax(uint16_t(0x3D00 | access));
    r.edx = near_offset(name);
    dos_call(r);
    return r.carry ? -1 : int32_t(r.ax());
}

}  // namespace

FileHandle file_open(const char *name, const char *mode)
{
    bool text = mode[0] == 'r' && mode[1] == '\0';
    bool read_binary = mode[0] == 'r' && mode[1] == 'b' && mode[2] == '\0';
    bool write_binary = mode[0] == 'w' && mode[1] == 'b' && mode[2] == '\0';
    bool update = mode[0] == 'r' && mode[1] == '+' && mode[2] == 'b' && mode[3] == '\0';
    if (!text && !read_binary && !write_binary && !update)
        return nullptr;
    PlatFile *f = free_slot();
    if (f == nullptr)
        return nullptr;
    // 3Ch creates or truncates; 3Dh AL=0 opens an existing file for reading,
    // AL=2 for reading and writing (refused for a read-only file).
    int32_t handle;
    if (write_binary) {
        RealRegs r = regs_ax(0x3C00);
        r.ecx = 0;  // normal attributes for a new file
        r.edx = near_offset(name);
        dos_call(r);
        handle = r.carry ? -1 : int32_t(r.ax());
    } else {
        handle = open_handle(name, update ? 2 : 0);
    }
    if (handle < 0)
        return nullptr;
    // Asked before anything is read or written: a device (any driver's
    // name, not only DOS's own) is no file, whatever the mode.
    if (handle_is_device(uint16_t(handle))) {
        handle_close(uint16_t(handle));
        return nullptr;
    }
    return stream_of(f, uint16_t(handle), write_binary, text);
}

// DOS runs nothing else while the question waits: the kind is all there
// is to keep.
uint8_t file_mark(const char *name, FileMark *mark)
{
    uint8_t kind = file_kind(name);
    *mark = FileMark{0, 0, kind};
    return kind;
}

// What is neither absent, a plain file nor a link on DOS is a directory or
// a device: neither takes a backup.
FileHandle file_open_marked(const char *, const FileMark *, const char **cause)
{
    *cause = nullptr;
    return nullptr;
}

uint8_t file_kind(const char *name)
{
    const uint16_t FILE_NOT_FOUND = 2, PATH_NOT_FOUND = 3;
    const uint16_t READ_ONLY = 0x01, DIRECTORY = 0x10;
    RealRegs r = regs_ax(0x4300);
    r.edx = near_offset(name);
    dos_call(r);
    if (r.carry)
        return r.ax() == FILE_NOT_FOUND || r.ax() == PATH_NOT_FOUND ? FILE_ABSENT : FILE_OTHER;
    if (r.ecx & DIRECTORY)
        return FILE_OTHER;
    if (r.ecx & READ_ONLY)
        return FILE_READ_ONLY;
    // A device answers 43h like a file; its handle says what it is.
    int32_t handle = open_handle(name, 0);
    if (handle < 0)
        return FILE_PLAIN;  // there, but shared away from us: a file all the same
    bool device = handle_is_device(uint16_t(handle));
    handle_close(uint16_t(handle));
    return device ? FILE_OTHER : FILE_PLAIN;
}

// DOS has no links: a name ends where it is.
int16_t file_link_end(const char *name, char *target, size_t size)
{
    size_t n = 0;
    while (name[n] != '\0')
        ++n;
    if (n + 1 > size)
        return -1;
    for (size_t i = 0; i <= n; ++i)
        target[i] = name[i];
    return 0;
}

namespace {

// 60h: the fully qualified name (drive, directories of SUBST and JOIN
// undone, upper case) into a 128-byte buffer.
bool true_name(const char *name, char *out)
{
    RealRegs r = regs_ax(0x6000);
    r.esi = near_offset(name);
    r.edi = near_offset(out);  // ES:DI; ES is our own segment
    dos_call(r);
    return !r.carry;
}

bool same_text(const char *a, const char *b)
{
    for (; *a != '\0' && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}

}  // namespace

bool file_same(const char *a, const char *b)
{
    static char true_a[128], true_b[128];
    return true_name(a, true_a) && true_name(b, true_b) && same_text(true_a, true_b);
}

// DOS files have no owner: whoever sits at the PC may change them all.
bool file_untrusted(FileHandle, const char *, char *, size_t) { return false; }

// The program's path follows the environment's last string and a count
// word (DOS 3 and later).
const char *program_file(void)
{
    static char path[FILE_NAME_SIZE];
    const uint16_t PSP_ENVIRONMENT = 0x2C;
    FarPtr p = FarPtr::at(own_segment(), PSP_ENVIRONMENT);
    uint16_t segment = uint8_t(*p);
    ++p;
    segment = uint16_t(segment | uint8_t(*p) << 8);
    path[0] = '\0';
    if (segment == 0)
        return path;
    FarPtr e = FarPtr::at(segment, 0);
    // The strings end at an empty one; a count word and the path follow.
    uint8_t previous = 1;
    for (uint16_t i = 0; i < 0x8000; ++i, ++e) {
        uint8_t c = *e;
        if (c == 0 && previous == 0)
            break;
        previous = c;
    }
    ++e;
    ++e;
    ++e;
    for (size_t i = 0; i + 1 < sizeof path; ++i, ++e) {
        path[i] = char(uint8_t(*e));
        path[i + 1] = '\0';
        if (path[i] == '\0')
            break;
    }
    return path;
}

FileHandle file_create_new(const char *name, const char *like, const char **cause)
{
    (void)like;  // a file DOS lets us replace has no permission bits to keep
    PlatFile *f = free_slot();
    if (f == nullptr) {
        *cause = "too many open files";
        return nullptr;
    }
    // 5Bh fails on any existing entry, where 3Ch would truncate it. On a
    // device's name it opens the device, which is no new file.
    RealRegs r = regs_ax(0x5B00);
    r.ecx = 0;
    r.edx = near_offset(name);
    dos_call(r);
    if (!r.carry && !handle_is_device(r.ax()))
        return stream_of(f, r.ax(), true, false);
    if (!r.carry) {
        handle_close(r.ax());
        *cause = "a device";
        return nullptr;
    }
    const uint16_t PATH_NOT_FOUND = 3, TOO_MANY = 4, ACCESS_DENIED = 5, FILE_EXISTS = 0x50;
    switch (r.ax()) {
    case FILE_EXISTS: *cause = nullptr; break;
    case PATH_NOT_FOUND: *cause = "path not found"; break;
    case TOO_MANY: *cause = "too many open files"; break;
    case ACCESS_DENIED:
        // A directory or a read-only file of that name is a name taken;
        // otherwise the directory itself refuses.
        *cause = file_kind(name) != FILE_ABSENT ? nullptr : "access denied (a read-only or full directory)";
        break;
    default: *cause = "refused by DOS"; break;
    }
    return nullptr;
}

int16_t file_close(FileHandle file)
{
    if (file == nullptr || !file->in_use)
        return -1;
    bool ok = !file->writing || flush_writes(file);
    if (!handle_close(file->handle))
        ok = false;
    file->in_use = 0;
    return ok ? 0 : -1;
}

void file_rewind(FileHandle file)
{
    // Rewind clears the error flag, as the C library's does, except after
    // a write that failed: that must still show at close.
    bool flushed = !file->writing || flush_writes(file);
    bool sought = handle_seek(file->handle, 0, 0, nullptr);
    file->fill = file->next = 0;
    file->at_end = 0;
    file->pushed = -1;
    file->error = flushed && sought ? 0 : 1;
}

int16_t file_getc_more(PlatFile *file)
{
    if (file->writing)
        return FILE_EOF;
    if (file->pushed >= 0) {
        int16_t c = file->pushed;
        file->pushed = -1;
        return c;
    }
    int16_t c = raw_getc(file);
    if (!file->text)
        return c;
    if (c == CTRL_Z) {
        file->at_end = 1;
        file->fill = file->next = 0;
        return FILE_EOF;
    }
    if (c == '\r') {
        int16_t after = raw_getc(file);
        if (after == '\n')
            return '\n';
        if (after >= 0)
            --file->next;  // it came from the buffer just now: give it back
    }
    return c;
}

int16_t file_ungetc(FileHandle file, int16_t c)
{
    // One character of push-back, as the C library promises.
    if (c == FILE_EOF || file->writing || file->pushed >= 0)
        return FILE_EOF;
    file->pushed = c;
    return c;
}

// As the C library's putc: a full buffer goes out when the next byte
// comes, so a refused write fails that byte's call.
int16_t file_putc_more(PlatFile *file, uint8_t value)
{
    if (!file->writing || file->error)
        return FILE_EOF;
    if (file->fill == sizeof file->buffer && !flush_writes(file))
        return FILE_EOF;
    file->buffer[file->fill++] = value;
    return value;
}

uint8_t file_error(FileHandle file) { return file->error; }

uint32_t file_size(FileHandle file)
{
    // The handle's position is put back, so the buffer stays valid.
    uint32_t here = 0, end = 0;
    if (!handle_seek(file->handle, 1, 0, &here))
        return 0;
    if (!handle_seek(file->handle, 2, 0, &end))
        end = 0;
    handle_seek(file->handle, 0, here, nullptr);
    return end;
}

int16_t file_scanf(FileHandle file, const char *format, ...)
{
    ScanSource source{scan_get, scan_unget, file};
    va_list args;
    va_start(args, format);
    int16_t n = scan_vformat(&source, format, args);
    va_end(args);
    return n;
}

namespace {

// 41h: the carry and, after a failure, the error code in AX.
RealRegs delete_file(const char *name)
{
    RealRegs r = regs_ax(0x4100);
    r.edx = near_offset(name);
    dos_call(r);
    return r;
}

}  // namespace

int16_t file_remove(const char *name) { return delete_file(name).carry ? -1 : 0; }

// DOS renames only onto a name that is free: for a new name that is all
// (a name made meanwhile is refused), and an old file goes first. The new
// file takes the old one's hidden, system and archive attributes. Nothing
// else runs on DOS between the question and here: the mark's kind is all
// it needs.
int16_t file_replace(const char *from, const char *to, const FileMark *was)
{
    const uint16_t FILE_NOT_FOUND = 2;
    const uint16_t KEPT_ATTRIBUTES = 0x02 | 0x04 | 0x20;
    RealRegs get = regs_ax(0x4300);
    get.carry = 1;
    if (was->kind != FILE_ABSENT) {
        get.edx = near_offset(to);
        dos_call(get);
        RealRegs r = delete_file(to);
        if (r.carry && r.ax() != FILE_NOT_FOUND)
            return -1;
    }
    RealRegs r = regs_ax(0x5600);
    r.edx = near_offset(from);
    r.edi = near_offset(to);  // ES:DI; ES is our own segment
    dos_call(r);
    if (r.carry)
        return -1;
    if (!get.carry && (get.ecx & KEPT_ATTRIBUTES) != 0) {
        RealRegs set = regs_ax(0x4301);
        set.ecx = get.ecx & KEPT_ATTRIBUTES;
        set.edx = near_offset(to);
        dos_call(set);  // a file that keeps its backup but not its flags is no loss
    }
    return 0;
}

void files_close_all(void)
{
    for (PlatFile &slot : slots)
        if (slot.in_use)
            file_close(&slot);
}

// ---------------------------------------------------------------------------
// Names DOS takes for no file
// ---------------------------------------------------------------------------

// DOS is asked, not a list of names: it opens a device under any
// extension and in any directory, and an installed driver's name
// (EMMXXXX0, CONFIG$, MSCD001 ...) is a device as much as PRN is. Opening
// a device for reading moves no data; only its information word is read.
// A name that does not open is no device: what follows fails to open it
// too, or makes it new as a file.
FileNameKind file_name_kind(const char *name)
{
    for (const char *p = name; *p != '\0'; ++p)
        if (*p == '?' || *p == '*')
            return NAME_WILDCARD;
    int32_t handle = open_handle(name, 0);
    if (handle < 0)
        return NAME_FILE;
    bool device = handle_is_device(uint16_t(handle));
    handle_close(uint16_t(handle));
    return device ? NAME_DEVICE : NAME_FILE;
}
