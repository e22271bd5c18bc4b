// The platform layer of the core in-process, over the simulated machine.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "../../seam/platform.h"
#include "../common/cause.h"
#include "../common/host_files.h"
#include "../common/textfmt.h"
#include "../machine/sim_machine.h"
#include "../machine/tq3370.h"
#include "sim_process.h"

const int CTRL_Z = 0x1A;

struct PlatFile {
    std::FILE *fp;
    uint64_t bytes_read = 0;     // rewinds included, push-backs taken off
    uint64_t fail_after = UINT64_MAX;  // the bad spot of --read-error
    bool failed = false;         // the injected error's indicator
    bool text = false;           // "r": a Ctrl-Z ends the file, as DOS reads text
    bool ended = false;          // ... and has been read
    uint64_t bytes_put = 0;
    bool write_failed = false;        // sticky, as the DOS stream's error
    uint64_t disk_room = UINT64_MAX;  // the full disk of --write-error
    char buffer[512];            // the stream's buffer
    std::string made_new;        // the host path of a file made new, "" for others

    // As the DOS build's stream: its buffer goes to the disk a sector at a
    // time, when the next byte finds it full or at the close, and that
    // write fails when the sector does not fit.
    bool sector_fits() const { return bytes_put <= disk_room; }
    int16_t put(uint8_t value)
    {
        if (write_failed || (bytes_put % sizeof buffer == 0 && !sector_fits())) {
            write_failed = true;
            return FILE_EOF;
        }
        ++bytes_put;
        return std::fputc(value, fp) == EOF ? FILE_EOF : int16_t(value);
    }

    int16_t get()
    {
        if (ended)
            return FILE_EOF;
        if (bytes_read >= fail_after) {
            failed = true;
            return FILE_EOF;
        }
        int c = std::fgetc(fp);
        if (c == EOF)
            return FILE_EOF;
        ++bytes_read;
        if (text && c == CTRL_Z) {
            ended = true;
            return FILE_EOF;
        }
        return int16_t(c);
    }
    int16_t unget(int16_t c)
    {
        if (c == FILE_EOF || std::ungetc(c, fp) == EOF)
            return FILE_EOF;
        --bytes_read;
        return c;
    }
};

// ---------------------------------------------------------------------------
// Ports, interrupts, BIOS
// ---------------------------------------------------------------------------

uint8_t port_in(uint16_t port) { return sim().bus_in(port); }
void port_out(uint16_t port, uint8_t value) { sim().bus_out(port, value); }
void irq_disable(void) { sim().interrupts_enabled = false; }
void irq_enable(void) { sim().interrupts_enabled = true; }

// The registers a PCI BIOS call takes and what it gave back, on the line
// that already names the call.
static void trace_pci_result(const BiosRegs &in, const BiosRegs &out)
{
    char line[128];
    std::snprintf(line, sizeof line,
                  "int 1a ax=%04x bx=%04x cx=%04x di=%04x -> cf=%d ax=%04x bx=%04x cx=%04x dx=%04x",
                  in.ax, in.bx, in.cx, in.di, out.carry, out.ax, out.bx, out.cx, out.dx);
    sim().trace_line(line);
}

void bios_int(uint8_t vector, BiosRegs *regs)
{
    SimMachine &m = sim();
    uint8_t ah = uint8_t(regs->ax >> 8);
    char call[64];
    std::snprintf(call, sizeof call, "int %02x ax=%04x", vector, regs->ax);
    m.bios_calls.push_back(call);
    bool pci = vector == BIOS_INT_PCI && ah == 0xB1;
    if (!pci)
        m.trace_line(call);
    if (vector == BIOS_INT_VIDEO && ah == 0x01) {
        m.console.set_cursor_shape(uint8_t(regs->cx >> 8), uint8_t(regs->cx & 0xFF));
        return;
    }
    if (pci) {
        BiosRegs in = *regs;
        if (m.pci_bios)
            m.pci_bios(regs);
        else
            regs->carry = 1;  // no PCI BIOS: carry set, AH unchanged
        trace_pci_result(in, *regs);
        return;
    }
}

// ---------------------------------------------------------------------------
// Console and standard output
// ---------------------------------------------------------------------------

void con_clear(void) { sim().console.clear(); }
void con_goto(uint8_t col, uint8_t row) { sim().console.go_to(col, row); }
uint8_t con_col(void) { return uint8_t(sim().console.col()); }
uint8_t con_row(void) { return uint8_t(sim().console.row()); }
void con_set_attr(uint8_t attr) { sim().console.set_attr(attr); }
// Before the first clear the console channel's characters are lines of
// the terminal like the standard output's (the echoed overwrite answer).
void con_putc(char c)
{
    SimMachine &m = sim();
    if (!m.console.cleared_once())
        m.pre_clear_text += c;
    m.console.con_put(uint8_t(c));
}

void con_puts(const char *text)
{
    while (*text != '\0')
        con_putc(*text++);
}

void con_move(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, uint8_t dest_left,
              uint8_t dest_top)
{
    sim().console.move(left, top, right, bottom, dest_left, dest_top);
}

void con_clear_eol(void) { sim().console.clear_eol(); }

void out_putc(char c)
{
    SimMachine &m = sim();
    sim_process().stdout_text += c;
    if (!m.console.cleared_once())
        m.pre_clear_text += c;
    m.console.out_put(uint8_t(c));
}

// Straight to the screen, as video memory would take it: not part of the
// stream's text.
void out_glyph(uint8_t c) { sim().console.out_glyph(c); }

void out_puts(const char *text)
{
    while (*text != '\0')
        out_putc(*text++);
}

static void out_sink(void *, char c) { out_putc(c); }

void out_printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fmt_vformat(out_sink, nullptr, format, args);
    va_end(args);
}

// ---------------------------------------------------------------------------
// Keyboard, time, process
// ---------------------------------------------------------------------------

uint8_t key_read(void)
{
    uint8_t key;
    if (!sim_next_key(&key))
        std::longjmp(sim_process().exit_point, 0x100 | SIM_EXIT_NO_KEY);
    return key;
}

// The BIOS's buffer and a terminal's type-ahead; the script and a pipe
// keep theirs.
void key_flush(void)
{
    SimMachine &m = sim();
    uint8_t key;
    (void)sim_bios_key(&key);  // the keyboard brought up to now first
    m.bios_keys.clear();
    if (m.observer != nullptr)
        m.observer->drop_typeahead();
}

void delay_ms(uint16_t ms)
{
    SimMachine &m = sim();
    m.st->clock += ms * SIM_TICKS_PER_MS;
    if (m.observer != nullptr)
        m.observer->delayed();
}

void process_exit(uint8_t status) { std::longjmp(sim_process().exit_point, 0x100 | status); }

void process_begin_download(void)
{
    SimMachine &m = sim();
    if (m.observer != nullptr)
        m.observer->download_begins();
}

// The core runs in kelvaros-sim's own process, which ends with it: no
// other process finishes a run of its, and none is left for a next run.
void process_hand_off(const RunHandOff *) {}

bool process_burner_left(RunHandOff *) { return false; }

void process_burner_gone(void) {}

// ---------------------------------------------------------------------------
// Far memory
// ---------------------------------------------------------------------------

const uint32_t FAR_BLOCK_MAX = 0x10000;  // one real-mode segment

FarPtr far_alloc(uint32_t size)
{
    if (size == 0 || size > FAR_BLOCK_MAX)
        return nullptr;
    uint8_t *block = new uint8_t[size]();
    sim_process().blocks.insert(block);
    return block;
}

void far_free(FarPtr block)
{
    if (sim_process().blocks.erase(block) != 0)
        delete[] block;
}

// ---------------------------------------------------------------------------
// Stream files, relative to the simulated PC's current directory
// ---------------------------------------------------------------------------

static FileHandle stream_of(std::FILE *fp, const char *name)
{
    PlatFile *file = new PlatFile();
    file->fp = fp;
    // The DOS build's streams buffer one 512-byte sector: a write that the
    // device refuses fails at the same byte on both. (glibc keeps its own
    // size unless it is given the buffer.)
    std::setvbuf(fp, file->buffer, _IOFBF, sizeof file->buffer);
    const SimConfig &config = sim().config;
    if (!config.read_error_file.empty() && config.read_error_file == name)
        file->fail_after = config.read_error_after;
    sim_process().files.insert(file);
    return file;
}

FileHandle file_open(const char *name, const char *mode)
{
    // A file without write permission is read-only to DOS, whoever runs the
    // simulated PC: root's fopen would truncate it, or open it for writing.
    struct stat st;
    bool update = mode[1] == '+';
    if (update && (lstat(sim_path(name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)))
        return nullptr;  // only a plain file may be replaced under its name
    bool writes = mode[0] == 'w' || update;
    if (writes && stat(sim_path(name).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        cause_note_file(name, EACCES);
        return nullptr;
    }
    std::FILE *fp = std::fopen(sim_path(name).c_str(), mode);
    if (fp == nullptr) {
        cause_note_file(name, errno);
        return nullptr;
    }
    // A directory opens for reading on Linux but is no file to DOS.
    if (fstat(fileno(fp), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(fp);
        cause_note_file(name, EISDIR);
        return nullptr;
    }
    FileHandle file = stream_of(fp, name);
    file->text = mode[0] == 'r' && mode[1] == '\0';
    return file;
}

uint8_t file_kind(const char *name) { return host_file_kind(sim_path(name)); }

uint8_t file_mark(const char *name, FileMark *mark) { return host_file_mark(sim_path(name), mark); }

FileHandle file_open_marked(const char *name, const FileMark *mark, const char **cause)
{
    std::FILE *fp = host_open_marked(sim_path(name), name, *mark, cause);
    return fp != nullptr ? stream_of(fp, name) : nullptr;
}

int16_t file_link_end(const char *name, char *target, size_t size)
{
    return host_link_end(name, target, size, sim_path);
}

bool file_same(const char *a, const char *b) { return host_same(sim_path(a), sim_path(b)); }

// The simulated PC is a DOS machine: a file has no owner to ask about.
bool file_untrusted(FileHandle, const char *, char *, size_t) { return false; }

// The simulated PC runs the core inside kelvaros-sim itself.
const char *program_file(void) { return "/proc/self/exe"; }

FileHandle file_create_new(const char *name, const char *like, const char **cause)
{
    std::FILE *fp = host_create_new_stream(sim_path(name), name,
                                           like != nullptr ? sim_path(like).c_str() : nullptr, cause);
    if (fp == nullptr)
        return nullptr;
    FileHandle file = stream_of(fp, name);
    file->made_new = sim_path(name);
    const SimConfig &config = sim().config;
    if (!config.write_error_file.empty() && config.write_error_file == name)
        file->disk_room = config.write_error_after;
    return file;
}

int16_t file_close(FileHandle file)
{
    if (file == nullptr || sim_process().files.erase(file) == 0)
        return -1;
    bool written = !file->write_failed && file->sector_fits();
    int rc = std::fclose(file->fp);
    delete file;
    return rc == 0 && written ? 0 : -1;
}

void file_rewind(FileHandle file)
{
    std::rewind(file->fp);  // clears the error indicator, as rewind does
    file->failed = false;
    file->ended = false;
}

int16_t file_getc(FileHandle file) { return file->get(); }

int16_t file_ungetc(FileHandle file, int16_t c) { return file->unget(c); }

int16_t file_putc(FileHandle file, uint8_t value) { return file->put(value); }

uint8_t file_error(FileHandle file)
{
    return file->failed || file->write_failed || std::ferror(file->fp) ? 1 : 0;
}

uint32_t file_size(FileHandle file)
{
    struct stat st;
    if (fstat(fileno(file->fp), &st) != 0)
        return 0;
    // DOS sizes are 32-bit; larger files show as the largest size there is.
    return st.st_size > 0xFFFFFFFFLL ? 0xFFFFFFFFu : uint32_t(st.st_size);
}

// The simulated PC's names are DOS names on the host's disk, where ? and *
// would make a file literally so named; its devices are the host's.
FileNameKind file_name_kind(const char *name)
{
    return std::strpbrk(name, "?*") != nullptr ? NAME_WILDCARD : NAME_FILE;
}

int16_t file_remove(const char *name) { return std::remove(sim_path(name).c_str()) == 0 ? 0 : -1; }

// The simulated PC's disk is the host's: a rename replaces in one step.
int16_t file_replace(const char *from, const char *to, const FileMark *was)
{
    return host_replace(sim_path(from), sim_path(to), *was);
}

static int16_t scan_get(void *context) { return static_cast<PlatFile *>(context)->get(); }

static void scan_unget(void *context, int16_t c) { static_cast<PlatFile *>(context)->unget(c); }

int16_t file_scanf(FileHandle file, const char *format, ...)
{
    ScanSource source{scan_get, scan_unget, file};
    va_list args;
    va_start(args, format);
    int16_t n = scan_vformat(&source, format, args);
    va_end(args);
    return n;
}

// ---------------------------------------------------------------------------
// End of the process
// ---------------------------------------------------------------------------

void sim_remove_new_files()
{
    for (PlatFile *f : sim_process().files)
        if (!f->made_new.empty())
            (void)std::remove(f->made_new.c_str());
}

void sim_end_process()
{
    SimProcess &m = sim_process();
    for (PlatFile *f : m.files) {
        std::fclose(f->fp);
        delete f;
    }
    m.files.clear();
    for (uint8_t *b : m.blocks)
        delete[] b;
    m.blocks.clear();
}
