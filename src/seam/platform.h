// KELVAROS platform layer: everything the portable core knows of the machine.
//
// The core (driver, display, image, hostif, flash, chipset) includes this
// header and <cstdint>/<cstddef> and nothing else, so that one core runs on
// the simulated PC, on Linux and as a real-mode DOS program. Each backend
// implements every function declared here and supplies "platform_types.h"
// on its include path (the far pointer type differs between backends). That
// header may also define some of the functions below inline, where a call
// costs more than their work (the DOS build: the port accesses, the
// interrupt flag, the console's cursor and attribute).
#ifndef KELVAROS_PLATFORM_H
#define KELVAROS_PLATFORM_H

#include <cstddef>
#include <cstdint>

// The tool's version and notice: the banner shows them, and a backend's
// --version prints them.
#define KELVAROS_VERSION "1.07"
#define KELVAROS_COPYRIGHT "Copyright (C) 2007-2026 KELVAROS project"

#include "platform_types.h"

// ---------------------------------------------------------------------------
// Port I/O and the processor's interrupt flag
// ---------------------------------------------------------------------------

uint8_t port_in(uint16_t port);
void port_out(uint16_t port, uint8_t value);
void irq_disable(void);
void irq_enable(void);

// ---------------------------------------------------------------------------
// BIOS software interrupts, at register level
// ---------------------------------------------------------------------------

// 16-bit register image of one software interrupt. Only the registers that a
// service defines carry meaning in or out; carry is the carry flag after it.
struct BiosRegs {
    uint16_t ax, bx, cx, dx, si, di;
    uint8_t carry;
};

const uint8_t BIOS_INT_VIDEO = 0x10;  // function 01h: cursor shape
const uint8_t BIOS_INT_PCI = 0x1A;    // AH = B1h: PCI BIOS

void bios_int(uint8_t vector, BiosRegs *regs);

// ---------------------------------------------------------------------------
// Text-mode console, 80 x 25, 1-based columns and rows
// ---------------------------------------------------------------------------
// con_* write with the current attribute; a '\b' moves one column left (not
// past column 1) without erasing; a character in column 80 moves the cursor
// to column 1 of the next row; writing past row 25 scrolls the screen.

const uint8_t CON_COLS = 80;
const uint8_t CON_ROWS = 25;

void con_clear(void);                       // blank in the current attribute, cursor to 1,1
void con_goto(uint8_t col, uint8_t row);    // ignored when outside the screen
uint8_t con_col(void);
uint8_t con_row(void);
void con_set_attr(uint8_t attr);
void con_putc(char c);
void con_puts(const char *text);
// Copies the cells of the rectangle left..right x top..bottom (with their
// attributes) so that its top left corner lands on dest_left, dest_top.
// Overlapping rectangles are allowed.
void con_move(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, uint8_t dest_left,
              uint8_t dest_top);
void con_clear_eol(void);                   // cursor to column 80, current attribute

// ---------------------------------------------------------------------------
// Standard output: the DOS console stream, unbuffered, no colour of its own
// ---------------------------------------------------------------------------
// '\n' moves to column 1 of the next row, '\r' to column 1; characters keep
// the attribute their cell already has.

void out_puts(const char *text);
void out_putc(char c);
void out_printf(const char *format, ...);
// The code page 437 glyph of any byte at the cursor, control codes included
// (the stream acts on BEL, BS, TAB, LF and CR): text taken from a file must
// show one character per byte. Like the standard output the cell keeps its
// colour; the cursor advances and column 80 wraps.
void out_glyph(uint8_t c);

// Formatted text into a buffer, never more than size bytes including the
// terminating zero. The formats in use: %s %c %d %u %X %x with the flags
// '0' and '-', a width and the 'l' length modifier (pass uint32_t values
// for %l conversions cast to unsigned long).
void text_format(char *buffer, size_t size, const char *format, ...);

// ---------------------------------------------------------------------------
// Keyboard and time
// ---------------------------------------------------------------------------

uint8_t key_read(void);          // one key code, no echo (INT 21h function 07h)
// Drops the keys typed so far on the keyboard or the terminal (the BIOS's
// buffer, the terminal's input queue). Keys that come from a pipe, a
// redirected file or a script are kept, in order.
void key_flush(void);
void delay_ms(uint16_t ms);

// ---------------------------------------------------------------------------
// Far memory blocks of up to 65,536 bytes
// ---------------------------------------------------------------------------
// FarPtr (from platform_types.h) supports: copy, *p read and write, ++p,
// p == q, p != q, and far_is_null(p). The core does nothing else with it.

FarPtr far_alloc(uint32_t size);  // null for 0 or more than 65,536 bytes, or no memory
void far_free(FarPtr block);

// ---------------------------------------------------------------------------
// Stream files
// ---------------------------------------------------------------------------

struct PlatFile;
typedef PlatFile *FileHandle;

const int16_t FILE_EOF = -1;

// "r", "rb", "wb", or "r+b": an existing plain file (no device, directory
// or link) that can be written, opened without changing it. Null on failure.
FileHandle file_open(const char *name, const char *mode);
int16_t file_close(FileHandle file);       // 0, or -1 when the close (or its last write) failed
void file_rewind(FileHandle file);
int16_t file_getc(FileHandle file);        // 0..255, or FILE_EOF at the end or on a read error
// Pushes the byte just read back (one byte at most, as the C library
// promises); returns it, or FILE_EOF when c is FILE_EOF or it cannot.
int16_t file_ungetc(FileHandle file, int16_t c);
int16_t file_putc(FileHandle file, uint8_t value);  // the value, or FILE_EOF when it failed
uint8_t file_error(FileHandle file);       // nonzero once a read or write has failed
uint32_t file_size(FileHandle file);       // size of the open file in bytes
// Formatted read with the C library's rules for the conversions "%c" (into a
// char) and "%Nx" (into a uint16_t); a blank in the format skips any white
// space. Returns the number of values converted, or FILE_EOF when the input
// ends before the first one.
int16_t file_scanf(FileHandle file, const char *format, ...);
// What the backend's file system takes a FW-File name for before anything
// is read or written: a file, a device or a wildcard (? or *), which names
// no one file. DOS is asked (the name opened, its device information read,
// closed again), so that every device is found: CON, NUL.BIN, C:\LPT1 and
// the names of installed drivers (EMMXXXX0, CONFIG$, ...) alike.
enum FileNameKind : uint8_t { NAME_FILE, NAME_DEVICE, NAME_WILDCARD };
FileNameKind file_name_kind(const char *name);
// By name, of files that are not open: 0, or -1 when it failed.
int16_t file_remove(const char *name);

// What a name is, from the file system's own answer about the name itself
// (a link is not followed, nothing is opened): no entry at all; a plain
// file that may be written; a plain file that is read-only (no write
// permission for anyone, or the DOS attribute; whoever runs the tool); a
// symbolic link; anything else (a directory, a device, a FIFO).
const uint8_t FILE_ABSENT = 0;
const uint8_t FILE_PLAIN = 1;
const uint8_t FILE_READ_ONLY = 2;
const uint8_t FILE_LINK = 3;
const uint8_t FILE_OTHER = 4;
uint8_t file_kind(const char *name);
// A name as it was judged before a question: its kind and, where the file
// system has them, the device and inode of the entry itself, so that what
// is opened or replaced after the answer is the entry that was asked
// about (DOS, which runs nothing else meanwhile, keeps the kind alone).
struct FileMark {
    uint64_t device, inode;
    uint8_t kind;  // FILE_ABSENT .. FILE_OTHER
};
uint8_t file_mark(const char *name, FileMark *mark);  // the kind, as file_kind
// The name that a link's chain of links ends at (relative links taken from
// their own link's directory), into target: 0; FILE_LINK_BROKEN when the
// chain cannot be followed (too long for size, a loop); FILE_LINK_REFUSED
// when the kernel's rule for protected symlinks would not let this process
// follow one of its links (one that another user made in a sticky
// directory that anyone may write, and that is not the directory owner's),
// with target then holding where that link leads. Only for a FILE_LINK name.
const int16_t FILE_LINK_BROKEN = -1;
const int16_t FILE_LINK_REFUSED = -2;
int16_t file_link_end(const char *name, char *target, size_t size);
// Whether two names lead to one file: one existing file, or where neither
// exists yet, one name in one directory.
bool file_same(const char *a, const char *b);
// The running program's own file, for file_same.
const char *program_file(void);
// Creates name for writing in binary mode, exclusively: never an existing
// entry of any kind, and never through a link. With like, the new file has
// the permission bits of the file like (and its owner, where the tool may
// give it). Null on failure, with *cause null when the name is taken, else
// a short text of the reason ("Permission denied"). A device is never
// opened as the new file (DOS opens a device name for a create).
FileHandle file_create_new(const char *name, const char *like, const char **cause);
// Opens what mark judged to be neither absent, a plain file nor a link (a
// FIFO, a device) for writing as it is: never through a link, creating and
// truncating nothing, and without waiting (a FIFO that no process reads is
// refused at once). Null on failure: with *cause a short text of why when
// the entry is no longer what mark saw or cannot take the data (no reader);
// with *cause null, the system's reason noted, when it cannot be opened for
// writing at all (a directory).
FileHandle file_open_marked(const char *name, const FileMark *mark, const char **cause);
// Whether the open file, which runs as code inside the controller, may not
// be taken as it is: on Linux as root, one that another user owns or may
// write, or that lies in a directory another user may write without the
// sticky bit (DOS and the simulated PC: never). why then holds one line
// naming the file, its owner and its mode.
bool file_untrusted(FileHandle file, const char *name, char *why, size_t size);
// Puts the file from in the place of the file to, which must still be the
// entry that was marked: with a FILE_ABSENT mark, to must still be free
// (an entry made there meanwhile is never replaced); with a FILE_PLAIN
// mark, the same file as then. 0; -1 when it is not, or the rename failed:
// the file from may then still be there, and the old file to may be gone.
int16_t file_replace(const char *from, const char *to, const FileMark *was);

// ---------------------------------------------------------------------------
// Failure causes
// ---------------------------------------------------------------------------
// The screen's failure texts stay as they are; a hosted backend adds one
// line on standard error, once its screen is given back, that says what
// failed and why. cause_note keeps the words of the last thing that went
// wrong (a wait that ran out, a refusal, a byte that read wrong; "" forgets
// it), and a file_open that fails notes the system's reason itself.
// cause_report, at a failure exit, makes the line: "what: note" (what alone
// when nothing was noted, the note alone when what is null). DOS has no
// second channel: its screen is all there is, and it keeps nothing.

void cause_note(const char *format, ...);
void cause_report(const char *what);
// cause_report(nullptr) for the burner code file that does not open: the
// line also says where that file is looked for and where the backend's
// sample of it lies.
void cause_report_burner(void);
// A line beside the screen about a run that goes on (a switch's value
// taken for another), said at once; DOS, again, has nowhere to say it.
void cause_notice(const char *format, ...);

// ---------------------------------------------------------------------------
// Process
// ---------------------------------------------------------------------------

[[noreturn]] void process_exit(uint8_t status);

// The core calls this just before it sends the burner download: from then
// to the end of the run the controller has no firmware of its own, so the
// backend must not let a stop request end the process before kelvaros_main
// returns (it may act on one after that).
void process_begin_download(void);

// ---------------------------------------------------------------------------
// A run whose process dies in the burner phase
// ---------------------------------------------------------------------------
// A run killed while the burner runs leaves the controller without
// firmware of its own, and perhaps with its flash half written. A backend
// whose processes can outlive the run (Linux: the tool's guard, and the
// next run, which finds the dead run's record) finishes it through that
// burner; the core tells it as the run goes what that takes.

// Where a run stands with the burner. The core hands off READY, ACCEPTED
// and ERASING; the backend sees DOWNLOADING (process_begin_download) and
// FINISHED (the burner's last command) for itself.
const uint8_t STAGE_READY = 0;        // before the download: the controller's own firmware
const uint8_t STAGE_DOWNLOADING = 1;  // the download has begun, its verdict not taken
const uint8_t STAGE_ACCEPTED = 2;     // the loader took the burner code: the burner runs
const uint8_t STAGE_ERASING = 3;      // the erase went out: no whole firmware until a verify
const uint8_t STAGE_FINISHED = 4;     // the burner was told to finish

struct RunHandOff {
    uint8_t stage;            // STAGE_*
    uint8_t mode;             // the run's MODE_* (maps/switches.h)
    uint8_t ctr_known;        // the controller gave its command byte at the start ...
    uint8_t ctr;              // ... this one, the hand-back's check
    FarPtr image;             // a flash's or an update's checked image; null in other runs
    uint32_t image_length;
    const char *fw_name;      // the FW-File as the command line named it ("" none)
    const char *saved_name;   // an update's whole copy of the old flash ("" none yet)
};

// At each stage the core reaches (and once an update's copy is whole): what
// a run that dies from here on needs, to be finished by someone else. The
// backend keeps its own copy; nothing the pointers show outlives the call.
// DOS and the simulated PC have nothing that outlives the run.
void process_hand_off(const RunHandOff *run);

// Before a run first talks to the controller: whether the controller may
// still run the burner that a run whose process died left there (Linux:
// that run's record), and what that run handed off (its image stays its
// own: left->image is null). False where no such record is kept.
bool process_burner_left(RunHandOff *left);
// That burner did not answer (the controller was restarted meanwhile): the
// run goes on as a run of its own.
void process_burner_gone(void);

// The core's side of a run whose process died, called in a process that
// outlives it (Linux: its guard, a fork of the tool from before the run),
// with what the run handed off and its stage. Nothing the dead process did
// is trusted: the burner is drained and asked first, and a run whose erase
// went out is flashed from its start with the run's own retries. A flash
// that fails ends through process_exit, as in a run.
const uint8_t COMPLETE_FLASHED = 0;     // written and verified, the burner finished, handed back
const uint8_t COMPLETE_FINISHED = 1;    // nothing written: the burner finished, handed back
const uint8_t COMPLETE_GIVEN_BACK = 2;  // no burner ran (not taken, or finished): handed back
const uint8_t COMPLETE_SILENT = 3;      // no burner answered: the controller left as it is
uint8_t kelvaros_complete(const RunHandOff *run);

// The tool's own entry; each backend's start-up code calls it once and ends
// the process with the low byte of its result.
int16_t kelvaros_main(int argc, char **argv);

// The core's side of a stop: a backend calls this when a signal ends the
// run (which can only be before process_begin_download), or when it ends
// the run itself (Linux: no access to the ports). The core gives the
// keyboard controller back as at the end of a run, if it has changed it,
// removes a backup's unfinished temporary file, and returns; the backend
// then ends the process.
void kelvaros_stop(void);

#endif
