// From the start-up code to the program: constructors, the argument vector
// out of the PSP's command tail, and the end of the process.
#include "dos_runtime.h"
#include "real_int.h"

namespace {

const uint16_t PSP_TAIL = 0x80;  // byte count, then the tail itself, ended by CR
const uint16_t TAIL_MAX = 127;   // what the PSP has room for

// Every argument takes at least one character and one blank.
const int ARGV_MAX = TAIL_MAX / 2 + 2;

char tail[TAIL_MAX + 1];
char *argv[ARGV_MAX + 1];

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Splits the tail at blanks and tabs, as DOS programs have always taken
// their arguments; argv[0] is the program's own name.
int split_command_tail(void)
{
    FarPtr p = FarPtr::at(own_segment(), PSP_TAIL);
    uint16_t length = *p;
    if (length > TAIL_MAX)
        length = TAIL_MAX;
    for (uint16_t i = 0; i < length; ++i) {
        ++p;
        char c = char(uint8_t(*p));
        if (c == '\r')
            break;
        tail[i] = c;
    }
    int argc = 0;
    argv[argc++] = const_cast<char *>(DOS_PROGRAM_NAME);
    for (char *q = tail; *q != '\0';) {
        while (is_blank(*q))
            *q++ = '\0';
        if (*q == '\0')
            break;
        argv[argc++] = q;
        while (*q != '\0' && !is_blank(*q))
            ++q;
    }
    argv[argc] = nullptr;
    return argc;
}

typedef void (*Constructor)(void);

}  // namespace

extern "C" Constructor __init_array_start[], __init_array_end[];

extern "C" [[noreturn]] void dos_start(void)
{
    for (Constructor *c = __init_array_start; c != __init_array_end; ++c)
        (*c)();
    console_start();
    int argc = split_command_tail();
    process_exit(uint8_t(dos_program(argc, argv)));
}

// Set by the start-up code: INT 23h and INT 24h as the program found them.
extern "C" uint16_t dos_saved_vectors[4];

namespace {

void restore_vector(uint8_t vector, const uint16_t *saved)
{
    // AH=25h takes the handler in DS:DX; the compiler needs DS back.
    uint32_t ax = 0x2500u | vector, dx = saved[0];
    uint16_t segment = saved[1];
    __asm__ __volatile__("pushw %%ds\n\t"
                         "movw %w2, %%ds\n\t"
                         "int $0x21\n\t"
                         "popw %%ds"
                         : "+a"(ax)
                         : "d"(dx), "r"(segment)
                         : "memory", "cc");
}

}  // namespace

void process_exit(uint8_t status)
{
    console_flush();
    // The last writes still meet the tool's own critical-error handler.
    files_close_all();
    restore_vector(0x23, dos_saved_vectors);
    restore_vector(0x24, dos_saved_vectors + 2);
    RealRegs r = regs_ax(uint16_t(0x4C00 | status));
    dos_call(r);
    for (;;) {
    }
}

// The DOS build has no stop requests of its own to hold back: it reads its
// keys without the Ctrl-C check and installs no signal handling.
void process_begin_download(void) {}

// Nothing outlives the program on DOS: no second process finishes its
// run, and a restart is the only way back from a run that dies.
void process_hand_off(const RunHandOff *) {}

bool process_burner_left(RunHandOff *) { return false; }

void process_burner_gone(void) {}

// The screen is the only channel on DOS: its failure texts are all the
// operator gets, so no cause is kept.
void cause_note(const char *, ...) {}
void cause_report(const char *) {}
void cause_report_burner(void) {}
void cause_notice(const char *, ...) {}
