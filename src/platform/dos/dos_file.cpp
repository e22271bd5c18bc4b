// Stream files over DOS handles (INT 21h 3Ch/3Dh/3Eh/3Fh/40h/42h/5Bh), with
// the C library's text mode for "r" and a write buffer for "wb".
#include <cstdarg>

#include "../common/textfmt.h"
#include "dos_runtime.h"
#include "real_int.h"

// One stream: a DOS handle and a sector-sized buffer, used for reading or
// for writing, never both.
struct PlatFile {
    uint16_t handle;
    uint8_t in_use;
    uint8_t writing;
    uint8_t text;      // "r": CR LF reads as LF, Ctrl-Z ends the file
    uint8_t at_end;    // the handle has no more bytes, or Ctrl-Z was read
    uint8_t error;     // a read or write failed; sticky until rewind
    int16_t pushed;    // a character given back by the formatted read, or -1
    uint16_t fill;     // bytes in the buffer (read), or waiting to go (write)
    uint16_t next;     // the next byte to hand out (read)
    uint8_t buffer[512];
};

namespace {

// The tool holds two streams at a time, plus the probe of the overwrite
// question or an update's saved flash; one slot to spare.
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

int16_t raw_getc(PlatFile *f)
{
    if (f->next == f->fill) {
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
        f->next = 0;
    }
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

// The handle of a call that opened or made a file (3Ch, 3Dh, 5Bh) into a
// free slot; false when the call failed.
bool handle_of_call(PlatFile *f, uint16_t function, const char *name)
{
    RealRegs r = regs_ax(function);
    r.ecx = 0;  // normal attributes for a new file
    r.edx = near_offset(name);
    dos_call(r);
    if (r.carry)
        return false;
    f->handle = r.ax();
    return true;
}

void start_stream(PlatFile *f, bool writing, bool text)
{
    f->in_use = 1;
    f->writing = writing ? 1 : 0;
    f->text = text ? 1 : 0;
    f->at_end = f->error = 0;
    f->pushed = -1;
    f->fill = f->next = 0;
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
    // 3Ch creates or truncates; 3Dh AL=0 opens an existing file for reading,
    // AL=2 for reading and writing (refused for a read-only file).
    if (f == nullptr || !handle_of_call(f, write_binary ? 0x3C00 : update ? 0x3D02 : 0x3D00, name))
        return nullptr;
    if (update) {
        // A device (NUL, PRN, ...) is no file that a rename could replace.
        RealRegs info = regs_ax(0x4400);
        info.ebx = f->handle;
        dos_call(info);
        const uint16_t IS_DEVICE = 1 << 7;
        if (info.carry || (info.edx & IS_DEVICE)) {
            handle_close(f->handle);
            return nullptr;
        }
    }
    start_stream(f, write_binary, text);
    return f;
}

// 5Bh makes a file only under a name that no file or device holds.
FileHandle file_create_new(const char *name)
{
    PlatFile *f = free_slot();
    if (f == nullptr || !handle_of_call(f, 0x5B00, name))
        return nullptr;
    start_stream(f, true, false);
    return f;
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

int16_t file_getc(FileHandle file)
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

int16_t file_putc(FileHandle file, uint8_t value)
{
    if (!file->writing || file->error)
        return FILE_EOF;
    // As the C library's putc: a full buffer goes out when the next byte
    // comes, so a refused write fails that byte's call.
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

// DOS renames only onto a name that is free: the old file goes first.
int16_t file_replace(const char *from, const char *to)
{
    const uint16_t FILE_NOT_FOUND = 2;
    RealRegs r = delete_file(to);
    if (r.carry && r.ax() != FILE_NOT_FOUND)
        return -1;
    r = regs_ax(0x5600);
    r.edx = near_offset(from);
    r.edi = near_offset(to);  // ES:DI; ES is our own segment
    dos_call(r);
    return r.carry ? -1 : 0;
}

void files_close_all(void)
{
    for (PlatFile &slot : slots)
        if (slot.in_use)
            file_close(&slot);
}
