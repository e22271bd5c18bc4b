// The platform layer on Linux: the screen model shown in the terminal, the
// standard output, keys, time, memory, files and the end of the process.
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "../common/cause.h"
#include "../common/host_files.h"
#include "../common/run_report.h"
#include "../common/run_signals.h"
#include "../common/term_view.h"
#include "../common/textfmt.h"
#include "linux_backend.h"

struct PlatFile {
    std::FILE *fp;
    bool text;   // "r": a Ctrl-Z ends the file, as DOS reads text, so
                 // that a file gets the same verdict from every build
    bool ended;  // ... and has been read
    // The stream's buffer: one 512-byte sector, as the DOS build's streams
    // have, so that a disk that fills or a device that refuses a write
    // fails at the same byte on every build.
    char buffer[512];
};

namespace {

FileHandle stream_of(std::FILE *fp, bool text)
{
    PlatFile *file = new PlatFile{fp, text, false, {}};
    std::setvbuf(fp, file->buffer, _IOFBF, sizeof file->buffer);
    return file;
}

}  // namespace

namespace {

ConsoleModel console;
bool view = false;        // the screen is shown as the run goes
bool plain_view = false;  // ... as plain lines
bool ending = false;      // the process is on its way out: no more signal handling
std::string failure_hint;

// Gives the terminal back and leaves the final screen in the scrollback
// (or, without a view, on standard output as text).
void show_final_screen() { term_show_final_screen(console, view); }

// The --report line, with what went to standard error besides the screen:
// false when it could not be written.
bool finish_report(int status, const char *line)
{
    report_note(linux_notes());
    if (line != nullptr)
        report_note(line);
    std::string error;
    if (report_finish(status, error))
        return true;
    std::fprintf(stderr, "kelvaros: %s\n", error.c_str());
    return false;
}

// Standard output and error as the tool writes them: through streams of
// its own that keep the first error of a write (stdio keeps only that one
// failed). One that was closed when the tool started (and is /dev/null
// now) fails every write with EBADF, as a closed descriptor would.
struct OutStream {
    int fd;
    bool closed;
    int error;
};
OutStream out_streams[3] = {{0, false, 0}, {STDOUT_FILENO, false, 0}, {STDERR_FILENO, false, 0}};

ssize_t stream_write(void *cookie, const char *bytes, size_t size)
{
    OutStream *out = static_cast<OutStream *>(cookie);
    size_t done = 0;
    while (done < size) {
        ssize_t n = out->closed ? (errno = EBADF, -1) : write(out->fd, bytes + done, size - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        int error = n < 0 ? errno : EIO;
        if (out->error == 0)
            out->error = error;
        errno = error;
        return done > 0 ? ssize_t(done) : -1;
    }
    return ssize_t(size);
}

std::FILE *watched_stream(OutStream *out, int buffering)
{
    cookie_io_functions_t io{};
    io.write = stream_write;
    std::FILE *stream = fopencookie(out, "w", io);
    if (stream != nullptr)
        std::setvbuf(stream, nullptr, buffering, BUFSIZ);
    return stream;
}

// 0 when everything written to the stream reached it, else the errno of
// the first write that failed.
int stream_failure(std::FILE *stream, int fd)
{
    errno = 0;
    bool flushed = std::fflush(stream) == 0;
    if (out_streams[fd].error != 0)
        return out_streams[fd].error;
    if (flushed && !std::ferror(stream))
        return 0;
    return errno != 0 ? errno : EIO;  // a terminal's own stream (the live view's)
}

// What the run did, for the line that says the screen was lost: its
// outcome as the screen showed it, a flash above all.
std::string outcome_words(int status)
{
    const char *const OUTCOMES[] = {"Flashing successfully !!!", "The controller already holds this firmware"};
    for (const char *outcome : OUTCOMES)
        for (int row = 1; row <= 25; ++row)  // 1-based
            if (console.row_text(row).find(outcome) != std::string::npos)
                return std::string("; the run ended with \"") + outcome + "\"";
    return status == 0 ? "; the run itself completed" : "; the exit status tells how the run ended";
}

[[noreturn]] void end_by_signal(int sig)
{
    ending = true;
    // The controller gets its interrupts and keyboard back; one lent to the
    // kernel's driver at the question has had them already.
    if (!linux_i8042_lent())
        kelvaros_stop();
    linux_give_back();
    show_final_screen();
    std::fputs(linux_notes().c_str(), stderr);
    (void)finish_report(128 + sig, nullptr);  // the signal ends the run all the same
    run_signals_die(sig);
}

// The last character written as an ordinary line before the clear.
char last_line_char = '\n';

void line_putc(char c)
{
    std::fputc(c, stdout);
    last_line_char = c;
}

// The view starts at the first clear; what came before is ordinary lines
// of the terminal. Text left there without its line end gets one first (the
// overwrite question's answer ends its own line), so that what follows in a
// log, or a refusal on standard error, does not run on from it.
void end_text_lines()
{
    if (last_line_char != '\n')
        line_putc('\n');
    std::fflush(stdout);
}

void screen_cleared()
{
    if (view && !term_view_active())
        term_view_start(&console, plain_view, "kelvaros");
}

}  // namespace

ConsoleModel &linux_console() { return console; }

void linux_poll()
{
    if (linux_in_guard()) {
        report_look();  // the guard's steps, for its report line
        return;
    }
    if (ending)
        return;
    int sig = run_signals_take_end();
    if (sig != 0)
        end_by_signal(sig);
    if (run_signals_take_held())
        run_signals_show_notice(console);
    term_view_update();
    report_look();
}

void linux_start(bool show_view, bool plain)
{
    view = show_view;
    plain_view = plain;
}

void linux_set_failure_hint(const std::string &line) { failure_hint = line; }

bool linux_live_view() { return view && !plain_view; }

void linux_watch_for_report(const std::vector<std::string> &args)
{
    if (!report_active())
        return;
    auto clock_us = [] {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return uint64_t(t.tv_sec) * 1000000u + uint64_t(t.tv_nsec) / 1000u;
    };
    report_watch(&console, clock_us, ReportRun{"kelvaros", args, ""});
}

void linux_finish(int status, const char *line)
{
    if (linux_in_guard())
        linux_guard_ends(line);  // the guard's completion ends, not the guard
    ending = true;
    linux_give_back();
    show_final_screen();
    std::fputs(linux_notes().c_str(), stderr);
    if (line != nullptr)
        std::fprintf(stderr, "%s\n", line);
    std::string cause = cause_take_line();
    // What the user may have meant goes on the cause's own line.
    if ((status & 0xFF) != 0 && !failure_hint.empty())
        cause = cause.empty() ? failure_hint : cause + " (" + failure_hint + ")";
    // The cause is in the line's notes, as on standard error.
    if ((status & 0xFF) != 0 && !cause.empty()) {
        std::fprintf(stderr, "kelvaros: %s\n", cause.c_str());
        report_note("kelvaros: " + cause);
    }
    // Output that could not be written shows in the status, now that the
    // machine has been given back; what the run did is said on standard
    // error, where the screen was lost.
    status &= 0xFF;
    int lost = stream_failure(stdout, STDOUT_FILENO);
    if (lost != 0)
        std::fprintf(stderr, "kelvaros: the screen could not be written to standard output (%s)%s\n",
                     std::strerror(lost), outcome_words(status).c_str());
    if (lost != 0 || stream_failure(stderr, STDERR_FILENO) != 0)
        status = report_status(status, false);
    status = report_status(status, finish_report(status, line));
    if (stream_failure(stderr, STDERR_FILENO) != 0)
        status = report_status(status, false);
    // A signal held during the flash has been shown as ignored: the exit
    // status stays the run's own.
    std::exit(status);
}

void linux_watch_output(bool out_closed, bool err_closed)
{
    out_streams[STDOUT_FILENO].closed = out_closed;
    out_streams[STDERR_FILENO].closed = err_closed;
    // glibc's standard streams may be set like any variable. A terminal's
    // output stays stdio's own: the live view hands it to ncurses.
    if (out_closed || !isatty(STDOUT_FILENO))
        if (std::FILE *out = watched_stream(&out_streams[STDOUT_FILENO], _IOFBF))
            stdout = out;
    if (std::FILE *err = watched_stream(&out_streams[STDERR_FILENO], _IONBF))
        stderr = err;
}

// ---------------------------------------------------------------------------
// BIOS
// ---------------------------------------------------------------------------

void bios_int(uint8_t vector, BiosRegs *regs)
{
    uint8_t ah = uint8_t(regs->ax >> 8);
    if (vector == BIOS_INT_VIDEO && ah == 0x01) {
        console.set_cursor_shape(uint8_t(regs->cx >> 8), uint8_t(regs->cx & 0xFF));
        linux_poll();
        return;
    }
    if (vector == BIOS_INT_PCI && ah == 0xB1) {
        linux_poll();
        linux_pci_bios(regs);
        return;
    }
}

// ---------------------------------------------------------------------------
// Console and standard output
// ---------------------------------------------------------------------------

void con_clear(void)
{
    if (!console.cleared_once() && !linux_in_guard()) {
        end_text_lines();
        linux_before_frame();  // the frame: a run refused the ports says so first
    }
    console.clear();
    screen_cleared();
    linux_poll();
}

void con_goto(uint8_t col, uint8_t row) { console.go_to(col, row); }
uint8_t con_col(void) { return uint8_t(console.col()); }
uint8_t con_row(void) { return uint8_t(console.row()); }
void con_set_attr(uint8_t attr) { console.set_attr(attr); }

void con_putc(char c)
{
    if (!console.cleared_once())
        line_putc(c);
    console.con_put(uint8_t(c));
    linux_poll();
}

void con_puts(const char *text)
{
    bool lines = !console.cleared_once();
    for (; *text != '\0'; ++text) {
        if (lines)
            line_putc(*text);
        console.con_put(uint8_t(*text));
    }
    linux_poll();
}

void con_move(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, uint8_t dest_left,
              uint8_t dest_top)
{
    console.move(left, top, right, bottom, dest_left, dest_top);
}

void con_clear_eol(void) { console.clear_eol(); }

void out_putc(char c)
{
    if (!console.cleared_once())
        line_putc(c);
    console.out_put(uint8_t(c));
}

void out_puts(const char *text)
{
    while (*text != '\0')
        out_putc(*text++);
    linux_poll();
}

void out_glyph(uint8_t c)
{
    if (!console.cleared_once())
        std::fputs(term_locale_utf8() ? cp437_utf8(c) : "?", stdout);
    console.out_glyph(c);
}

static void out_sink(void *, char c) { out_putc(c); }

void out_printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fmt_vformat(out_sink, nullptr, format, args);
    va_end(args);
    linux_poll();
}

// ---------------------------------------------------------------------------
// Keyboard, time, process
// ---------------------------------------------------------------------------

uint8_t key_read(void)
{
    linux_key_wait();
    term_view_sync();
    // Between the slices a signal may end the run.
    uint8_t key;
    if (!term_wait_key(&key, [] { linux_poll(); }))
        return 'N';  // no operator left to answer: the safe answer
    return key;
}

void key_flush(void) { term_drop_typeahead(); }

void delay_ms(uint16_t ms)
{
    term_view_sync();
    timespec left{ms / 1000, long(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR)
        linux_poll();
    linux_poll();
}

void process_exit(uint8_t status) { linux_finish(status); }

// Stopping from here on would leave the controller without firmware.
void process_begin_download(void) { linux_download_begins(); }

void process_hand_off(const RunHandOff *run) { linux_hand_off(run); }

bool process_burner_left(RunHandOff *left) { return linux_burner_left(left); }

void process_burner_gone(void) { linux_burner_gone(); }

// ---------------------------------------------------------------------------
// Far memory: plain heap blocks
// ---------------------------------------------------------------------------

const uint32_t FAR_BLOCK_MAX = 0x10000;  // one real-mode segment, as on DOS

FarPtr far_alloc(uint32_t size)
{
    if (size == 0 || size > FAR_BLOCK_MAX)
        return nullptr;
    return new (std::nothrow) uint8_t[size]();
}

void far_free(FarPtr block) { delete[] block; }

// ---------------------------------------------------------------------------
// Stream files
// ---------------------------------------------------------------------------

FileHandle file_open(const char *name, const char *mode)
{
    struct stat st;
    if (mode[1] == '+' && (lstat(name, &st) != 0 || !S_ISREG(st.st_mode)))
        return nullptr;  // only a plain file may be replaced under its name
    std::FILE *fp = std::fopen(name, mode);
    if (fp == nullptr) {
        cause_note_file(name, errno);
        return nullptr;
    }
    // A directory opens for reading on Linux but is no file to the tool.
    if (fstat(fileno(fp), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(fp);
        cause_note_file(name, EISDIR);
        return nullptr;
    }
    return stream_of(fp, mode[0] == 'r' && mode[1] == '\0');
}

int16_t file_close(FileHandle file)
{
    if (file == nullptr)
        return -1;
    int rc = std::fclose(file->fp);
    delete file;
    return rc == 0 ? 0 : -1;
}

void file_rewind(FileHandle file)
{
    std::rewind(file->fp);
    file->ended = false;
}

int16_t file_getc(FileHandle file)
{
    const int CTRL_Z = 0x1A;
    if (file->ended)
        return FILE_EOF;
    int c = std::fgetc(file->fp);
    if (file->text && c == CTRL_Z) {
        file->ended = true;
        return FILE_EOF;
    }
    return c == EOF ? FILE_EOF : int16_t(c);
}

int16_t file_ungetc(FileHandle file, int16_t c)
{
    if (c == FILE_EOF)
        return FILE_EOF;
    return std::ungetc(c, file->fp) == EOF ? FILE_EOF : c;
}

int16_t file_putc(FileHandle file, uint8_t value)
{
    return std::fputc(value, file->fp) == EOF ? FILE_EOF : int16_t(value);
}

uint8_t file_error(FileHandle file) { return std::ferror(file->fp) ? 1 : 0; }

uint32_t file_size(FileHandle file)
{
    struct stat st;
    if (fstat(fileno(file->fp), &st) != 0)
        return 0;
    return st.st_size > 0xFFFFFFFFLL ? 0xFFFFFFFFu : uint32_t(st.st_size);
}

// Devices are found by what they are once opened ("r+b" takes plain files
// only), and ? and * are letters of a Linux name like any other.
FileNameKind file_name_kind(const char *) { return NAME_FILE; }

int16_t file_remove(const char *name) { return std::remove(name) == 0 ? 0 : -1; }

// rename replaces the old file in one step: there is always one of the two.
int16_t file_replace(const char *from, const char *to, const FileMark *was)
{
    return host_replace(from, to, *was);
}

uint8_t file_kind(const char *name) { return host_file_kind(name); }

uint8_t file_mark(const char *name, FileMark *mark) { return host_file_mark(name, mark); }

FileHandle file_open_marked(const char *name, const FileMark *mark, const char **cause)
{
    std::FILE *fp = host_open_marked(name, name, *mark, cause);
    return fp != nullptr ? stream_of(fp, false) : nullptr;
}

static std::string as_is(const std::string &name) { return name; }

int16_t file_link_end(const char *name, char *target, size_t size)
{
    return host_link_end(name, target, size, as_is);
}

bool file_same(const char *a, const char *b) { return host_same(a, b); }

const char *program_file(void) { return "/proc/self/exe"; }

// Root would run another user's code in the controller: the file and its
// directory must be root's to change alone (a sticky directory keeps
// others from replacing the file).
bool file_untrusted(FileHandle file, const char *name, char *why, size_t size)
{
    struct stat st, dir;
    if (geteuid() != 0 || fstat(fileno(file->fp), &st) != 0)
        return false;
    const mode_t OTHERS_WRITE = S_IWGRP | S_IWOTH;
    bool dir_open = stat(host_directory_of(name).c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) == 0 &&
                    (dir.st_uid != 0 || (dir.st_mode & OTHERS_WRITE) != 0);
    bool file_open = st.st_uid != 0 || (st.st_mode & OTHERS_WRITE) != 0;
    if (!file_open && !dir_open)
        return false;
    const passwd *pw = getpwuid(st.st_uid);
    std::string owner = pw != nullptr ? pw->pw_name : std::to_string(st.st_uid);
    std::snprintf(why, size, "%s refused: owner %s, mode %04o%s", name, owner.c_str(),
                  unsigned(st.st_mode & 07777), file_open ? "" : ", directory writable by others");
    return true;
}

FileHandle file_create_new(const char *name, const char *like, const char **cause)
{
    std::FILE *fp = host_create_new_stream(name, name, like, cause);
    return fp != nullptr ? stream_of(fp, false) : nullptr;
}

static int16_t scan_get(void *context) { return file_getc(static_cast<PlatFile *>(context)); }

static void scan_unget(void *context, int16_t c)
{
    (void)file_ungetc(static_cast<PlatFile *>(context), c);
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
