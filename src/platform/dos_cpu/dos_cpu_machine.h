// What the pieces of the emulated real-mode PC share: the CPU, the first
// megabyte of memory, the process and its open handles.
#ifndef KELVAROS_DOS_CPU_MACHINE_H
#define KELVAROS_DOS_CPU_MACHINE_H

#include <unicorn/unicorn.h>

#include <cstdint>
#include <string>
#include <vector>

// Real mode with the A20 line on reaches 0x10FFEF: the first megabyte and
// the high memory area above it.
const uint32_t DOS_MEMORY_BYTES = 0x110000;
// A DOS call's buffer (segment:offset, up to 64 KB long) may run past that
// end; the host array has room for it, so no call can reach outside.
const uint32_t DOS_MEMORY_SLACK = 0x10000;

// Where DOS and the BIOS keep what the program can see of them.
const uint16_t BIOS_ROM_SEGMENT = 0xF000;  // one INT n / IRET stub per vector
const uint16_t FIRST_MCB_SEGMENT = 0x0100;
const uint16_t MEMORY_TOP_SEGMENT = 0xA000;  // 640 KB of conventional memory
const uint16_t ENVIRONMENT_PARAGRAPHS = 0x10;

// DOS error codes (AX with carry set).
enum DosError : uint16_t {
    DOS_BAD_FUNCTION = 0x01,
    DOS_FILE_NOT_FOUND = 0x02,
    DOS_PATH_NOT_FOUND = 0x03,
    DOS_TOO_MANY_FILES = 0x04,
    DOS_ACCESS_DENIED = 0x05,
    DOS_BAD_HANDLE = 0x06,
    DOS_MCB_DESTROYED = 0x07,
    DOS_NO_MEMORY = 0x08,
    DOS_BAD_BLOCK = 0x09,
    DOS_BAD_ACCESS_CODE = 0x0C,
    DOS_NOT_SAME_DEVICE = 0x11,
    DOS_SEEK_ERROR = 0x19,
    DOS_WRITE_FAULT = 0x1D,
    DOS_READ_FAULT = 0x1E,
    DOS_FILE_EXISTS = 0x50,
};

// One entry of the process's handle table. Handles 0 to 2 are the console
// (CON), 3 and 4 the auxiliary port and the printer, as DOS opens them.
struct DosHandle {
    enum Kind { CLOSED, CONSOLE, DEVICE, FILE } kind = CLOSED;
    int fd = -1;
    bool readable = false, writable = false;
    // A name on the host that is no plain file (a device, a symbolic link)
    // is a device to the program, as nothing else on a DOS disk can be.
    bool plain = false;
    uint64_t bytes_read = 0;           // rewinds included
    uint64_t fail_after = UINT64_MAX;  // the bad spot of --read-error
    uint64_t bytes_written = 0;
    uint64_t disk_room = UINT64_MAX;   // the full disk of --write-error
    std::string device;  // DEVICE: its DOS name (NUL, PRN, AUX, COM1, ...)
    std::string host;    // FILE: where it is on the host, for --disk-fault
    uint64_t writes = 0; // AH=40h calls on it
    bool made_new = false;  // made by AH=5Bh: a stop at a key wait removes it
};

// What DOS tells a critical-error handler (INT 24h) and what it shows at
// its own prompt.
struct DosCriticalError {
    bool device = false;  // a character device, else a disk
    bool write = true;
    uint8_t code = 0;     // 00h write-protected, 02h not ready, 0Ah write fault, 0Bh read fault
    std::string where;    // "drive C", "device PRN"
};

const int DOS_HANDLES = 20;  // the PSP's own handle table

struct DosCpu {
    uc_engine *uc = nullptr;
    std::vector<uint8_t> memory = std::vector<uint8_t>(DOS_MEMORY_BYTES + DOS_MEMORY_SLACK);
    uint16_t psp = 0;
    DosHandle handles[DOS_HANDLES];
    bool ended = false;  // the program ended or the run was stopped
    int status = 0;

    // The video mode as the BIOS data area has it; only 80 x 25 text (modes
    // 2, 3 and 7) is one that the simulated screen shows.
    uint8_t video_mode = 0x03;
    bool mono = false;  // the adapter: monochrome (B000) or colour (B800)

    // A critical error waiting for the program's INT 24h handler to return:
    // the registers of the DOS call it came from.
    struct PendingCall {
        bool active = false;
        uint16_t regs[13];
    } critical;
    uint32_t reads_past_end = 0;  // key reads from a redirected input at its end
    std::string console_line;     // typed at a console read, not yet taken
    // IRQ 0 for a program with its own INT 08h or 1Ch: the ticks counted so
    // far, and whether the per-block hook that delivers them is in place.
    uint32_t timer_ticks = 0;
    bool timer_hook = false;
    bool irq0_due = false;  // the CPU was stopped to take it
    uint16_t vectors_at_start[256 * 2];

    // Registers (16-bit ones and segments, by Unicorn's names).
    uint16_t reg(int id) const;
    void set_reg(int id, uint16_t value);
    uint8_t ah() const { return uint8_t(reg(UC_X86_REG_AX) >> 8); }
    uint8_t al() const { return uint8_t(reg(UC_X86_REG_AX)); }
    void set_flag(uint16_t mask, bool on);
    // A service wrote guest memory from begin to end (linear addresses).
    void code_written(uint64_t begin, uint64_t end);
    void set_carry(bool on) { set_flag(0x0001, on); }
    // AX = code and carry: the way every DOS call fails.
    void fail(uint16_t code);
    void succeed(uint16_t ax);

    uint8_t *at(uint16_t segment, uint16_t offset)
    {
        return &memory[uint32_t(segment) * 16 + offset];
    }
    uint16_t word(uint16_t segment, uint16_t offset)
    {
        return uint16_t(*at(segment, offset) | *at(segment, uint16_t(offset + 1)) << 8);
    }
    void set_word(uint16_t segment, uint16_t offset, uint16_t value);
    // A zero-terminated string of at most max bytes; false when it does not end.
    bool asciiz(uint16_t segment, uint16_t offset, std::string &text, size_t max = 128);

    void end(int exit_status);
    // Stops the run with a message (SIM_EXIT_OWN_ERROR): the program could not go on.
    void stop(const std::string &why);
    // Stops the run: the program called something the PC does not serve.
    void unserved(const std::string &what);
};

// The services, each on the registers of the call that the CPU made.
void dos_serve_int21(DosCpu &cpu);
void dos_serve_video(DosCpu &cpu);
void dos_serve_keyboard(DosCpu &cpu);
void dos_serve_system(DosCpu &cpu);  // INT 15h
void dos_serve_pci(DosCpu &cpu);     // INT 1Ah

// The memory arena: the chain of memory control blocks below 640 KB.
// The environment block and the program's block (all of memory up to 640 KB,
// as a .COM program is given) with their segments.
void dos_arena_init(DosCpu &cpu, uint16_t *environment, uint16_t *psp);
// Ctrl-C from the head of the key script, as DOS checks for it on console
// I/O: true when the program's INT 23h handler was entered.
bool dos_check_break(DosCpu &cpu);
// Enters the program's handler of vector n as the CPU's INT would, with
// return_ip as the address after it.
void dos_enter_vector(DosCpu &cpu, uint8_t vector, uint16_t return_ip);

void dos_close_all(DosCpu &cpu);

// Where the BIOS has the return from a program's INT 24h handler: an INT
// of this vector at this offset in its segment.
const uint16_t CRITICAL_RETURN = 0x0400;
const uint8_t CRITICAL_RETURN_VECTOR = 0xF0;
const uint16_t DEVICE_HEADER = 0x0410;  // BP:SI for a device's critical error

// Raises a critical error in the DOS call being served: the program's INT
// 24h handler answers it, or DOS's own prompt when it set none. The call's
// result follows from the answer.
void dos_critical_error(DosCpu &cpu, const DosCriticalError &e);
// The program's INT 24h handler returned to CRITICAL_RETURN with AL.
void dos_critical_answered(DosCpu &cpu);

// The redirections of the set-up, as COMMAND.COM makes them before the
// program starts; false with a message when one cannot be made.
bool dos_redirect(DosCpu &cpu, std::string &error);

// A program set vector 08h or 1Ch: from now on IRQ 0 reaches it.
void dos_timer_hooked(DosCpu &cpu);

// The BIOS data area and the screen in the set-up's starting video mode.
void dos_video_start(DosCpu &cpu);

#endif
