// The emulated CPU: loading the .COM program as COMMAND.COM would, the
// port hooks onto the simulated bus, and the dispatch of software
// interrupts to the services of the simulated PC.
#include "dos_cpu.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "../../maps/ports.h"
#include "../machine/sim_machine.h"
#include "dos_cpu_machine.h"
#include "unicorn_lib.h"

namespace {

DosCpuCounts counts;
SimDosSetup setup_of_run;  // the DOS user's set-up of the run in progress
std::vector<uint8_t> vectors_changed;  // by the last run, at its end
const UnicornLib *lib;  // loaded by the first run

// Where the run stands in a wait loop's turn, when counting.
struct WaitTurn {
    enum { NONE, POLLED, DELAYED } state = NONE;
    uint16_t port = 0;
    uint64_t instructions = 0, stores = 0;  // the counts at the poll
} turn;

bool is_status_port(uint32_t port) { return port == KBC_STATUS || port == EC_STATUS; }

void count_in(uint32_t port)
{
    if (port == POST_PORT) {
        turn.state = turn.state == WaitTurn::POLLED ? WaitTurn::DELAYED : WaitTurn::NONE;
        return;
    }
    if (!is_status_port(port)) {
        turn.state = WaitTurn::NONE;
        return;
    }
    if (turn.state == WaitTurn::DELAYED && turn.port == port) {
        ++counts.wait_turns;
        counts.wait_instructions += counts.instructions - turn.instructions;
        counts.wait_stores += counts.stores - turn.stores;
    }
    turn.state = WaitTurn::POLLED;
    turn.port = uint16_t(port);
    turn.instructions = counts.instructions;
    turn.stores = counts.stores;
}

// ---------------------------------------------------------------------------
// Registers and memory
// ---------------------------------------------------------------------------

const uint16_t FLAG_IF = 0x0200;

uint16_t flags(const DosCpu &cpu) { return cpu.reg(UC_X86_REG_FLAGS); }

}  // namespace

uint16_t DosCpu::reg(int id) const
{
    uint64_t value = 0;
    lib->reg_read(uc, id, &value);
    return uint16_t(value);
}

void DosCpu::set_reg(int id, uint16_t value)
{
    uint64_t v = value;
    lib->reg_write(uc, id, &v);
}

// Code translated from these bytes before is stale once a service has
// written them behind the CPU's back.
void DosCpu::code_written(uint64_t begin, uint64_t end)
{
    lib->ctl(uc, UC_CTL_WRITE(UC_CTL_TB_REMOVE_CACHE, 2), begin, end);
}

void DosCpu::set_flag(uint16_t mask, bool on)
{
    uint16_t f = reg(UC_X86_REG_FLAGS);
    set_reg(UC_X86_REG_FLAGS, on ? uint16_t(f | mask) : uint16_t(f & ~mask));
}

void DosCpu::fail(uint16_t code)
{
    set_reg(UC_X86_REG_AX, code);
    set_carry(true);
}

void DosCpu::succeed(uint16_t ax)
{
    set_reg(UC_X86_REG_AX, ax);
    set_carry(false);
}

void DosCpu::set_word(uint16_t segment, uint16_t offset, uint16_t value)
{
    *at(segment, offset) = uint8_t(value);
    *at(segment, uint16_t(offset + 1)) = uint8_t(value >> 8);
}

bool DosCpu::asciiz(uint16_t segment, uint16_t offset, std::string &text, size_t max)
{
    text.clear();
    for (size_t i = 0; i < max; ++i) {
        uint8_t c = *at(segment, uint16_t(offset + i));
        if (c == 0)
            return true;
        text += char(c);
    }
    return false;
}

void DosCpu::end(int exit_status)
{
    if (ended)
        return;
    ended = true;
    status = exit_status;
    lib->emu_stop(uc);
}

void DosCpu::stop(const std::string &why)
{
    if (!ended)
        sim().machine_error = why + "; the run is stopped";
    end(SIM_EXIT_OWN_ERROR);
}

void DosCpu::unserved(const std::string &what)
{
    char where[40];
    std::snprintf(where, sizeof where, " at %04X:%04X", reg(UC_X86_REG_CS), reg(UC_X86_REG_IP));
    stop("the DOS program called " + what + where + ", which the simulated PC does not serve");
}

namespace {

// ---------------------------------------------------------------------------
// Ports: every access is one on the simulated bus
// ---------------------------------------------------------------------------

// The processor's interrupt flag, as the bus's devices see it: read when
// one asks (a scan code arriving), not at every access.
DosCpu *running;

bool running_interrupt_flag() { return (flags(*running) & FLAG_IF) != 0; }

void note_interrupt_flag(DosCpu &cpu)
{
    sim().interrupts_enabled = (flags(cpu) & FLAG_IF) != 0;
}

uint32_t hook_in(uc_engine *, uint32_t port, int size, void *)
{
    if (counts.count_instructions)
        count_in(port);
    uint32_t value = 0;
    // A wider access is the bytes of the ports in a row, as the ISA bus
    // splits it.
    for (int i = 0; i < size; ++i)
        value |= uint32_t(sim().bus_in(uint16_t(port + i))) << (8 * i);
    return value;
}

void hook_out(uc_engine *, uint32_t port, int size, uint32_t value, void *)
{
    turn.state = WaitTurn::NONE;
    // The program inside cannot tell the bench that its download begins,
    // as the native core does through the platform layer: its command on
    // the bus says so.
    SimMachine &m = sim();
    if (m.observer != nullptr && port == KBC_STATUS && uint8_t(value) == KBC_CMD_LOAD_BURNER)
        m.observer->download_begins();
    for (int i = 0; i < size; ++i)
        sim().bus_out(uint16_t(port + i), uint8_t(value >> (8 * i)));
}

void hook_count(uc_engine *, uint64_t, uint32_t, void *) { ++counts.instructions; }

void hook_store(uc_engine *, uc_mem_type, uint64_t, int, int64_t, void *) { ++counts.stores; }

// ---------------------------------------------------------------------------
// Software interrupts
// ---------------------------------------------------------------------------

// The address the BIOS's default handler of vector n has.
uint16_t stub_offset(uint8_t vector) { return uint16_t(vector * 4); }

bool vector_is_default(DosCpu &cpu, uint8_t vector)
{
    return cpu.word(0, uint16_t(vector * 4)) == stub_offset(vector) &&
           cpu.word(0, uint16_t(vector * 4 + 2)) == BIOS_ROM_SEGMENT;
}

void serve(DosCpu &cpu, uint8_t vector)
{
    ++counts.services;
    if (vector == 0x10)
        ++counts.video_calls;
    switch (vector) {
    case 0x10: dos_serve_video(cpu); return;
    case 0x15: dos_serve_system(cpu); return;
    case 0x16: dos_serve_keyboard(cpu); return;
    case 0x1A: dos_serve_pci(cpu); return;
    case 0x20: cpu.end(0); return;  // the old way to end: status 0
    case 0x21: dos_serve_int21(cpu); return;
    case 0x08:
        // The BIOS's timer handler, chained to by the program's: the count
        // follows the clock by itself; INT 1Ch if the program hooked it.
        if (!vector_is_default(cpu, 0x1C))
            dos_enter_vector(cpu, 0x1C, cpu.reg(UC_X86_REG_IP));
        return;
    case 0x1C: return;  // the BIOS's user tick: nothing
    case 0x23:
        // DOS's own Ctrl-C handler ends the program.
        std::fprintf(stderr, "kelvaros-sim: the DOS program was ended by Ctrl-C\n");
        cpu.end(0);
        return;
    default: break;
    }
    char what[32];
    std::snprintf(what, sizeof what, "INT %02Xh AX=%04Xh", vector, cpu.reg(UC_X86_REG_AX));
    cpu.unserved(what);
}

// Every INT n comes here with IP past the instruction. An INT in a BIOS
// stub is a default handler at work (a program's handler may chain to
// it); a program's own handler gets the vectors it set; the rest are
// served here. A CPU exception also arrives here, but not after an INT.
void hook_interrupt(uc_engine *, uint32_t intno, void *user)
{
    DosCpu &cpu = *static_cast<DosCpu *>(user);
    uint8_t vector = uint8_t(intno);
    uint16_t cs = cpu.reg(UC_X86_REG_CS), ip = cpu.reg(UC_X86_REG_IP);
    const uint8_t *insn = cpu.at(cs, uint16_t(ip - 2));
    if (cs == BIOS_ROM_SEGMENT && ip == CRITICAL_RETURN + 2 && vector == CRITICAL_RETURN_VECTOR) {
        dos_critical_answered(cpu);
        return;
    }
    if (intno > 0xFF || insn[0] != 0xCD || insn[1] != vector) {
        // A CPU exception: the program's own handler when it set one (the
        // return address is the faulting instruction, as from a 286 on).
        if (intno <= 0xFF && !vector_is_default(cpu, vector)) {
            dos_enter_vector(cpu, vector, ip);
            return;
        }
        char why[80];
        std::snprintf(why, sizeof why, "the DOS program raised CPU exception %u at %04X:%04X", intno,
                      cs, ip);
        cpu.stop(why);
        return;
    }
    if (cs != BIOS_ROM_SEGMENT && !vector_is_default(cpu, vector)) {
        dos_enter_vector(cpu, vector, ip);
        return;
    }
    serve(cpu, vector);
}

// ---------------------------------------------------------------------------
// The process: memory, PSP, command tail
// ---------------------------------------------------------------------------

void install_bios(DosCpu &cpu)
{
    for (int v = 0; v < 256; ++v) {
        cpu.set_word(0, uint16_t(v * 4), stub_offset(uint8_t(v)));
        cpu.set_word(0, uint16_t(v * 4 + 2), BIOS_ROM_SEGMENT);
        uint8_t *stub = cpu.at(BIOS_ROM_SEGMENT, stub_offset(uint8_t(v)));
        stub[0] = 0xCD;  // INT v
        stub[1] = uint8_t(v);
        stub[2] = 0xCF;  // IRET
    }
    uint8_t *back = cpu.at(BIOS_ROM_SEGMENT, CRITICAL_RETURN);
    back[0] = 0xCD;
    back[1] = CRITICAL_RETURN_VECTOR;
    // A character device's header, for a critical error's BP:SI.
    uint8_t *header = cpu.at(BIOS_ROM_SEGMENT, DEVICE_HEADER);
    std::memset(header, 0xFF, 4);  // the next header: none
    header[5] = 0x80;              // attribute: a character device
    std::memcpy(header + 10, "PRN     ", 8);
    dos_video_start(cpu);
}

// The command's words as COMMAND.COM parses one into an FCB (INT 21h
// AH=29h): drive, 8-character name, 3-character extension, upper case.
void parse_fcb(const std::string &word, uint8_t *fcb)
{
    std::memset(fcb, 0, 16);
    std::memset(fcb + 1, ' ', 11);
    static const char SEPARATORS[] = ":.;,=+/\"[]<>| \t\\";
    size_t i = 0;
    if (word.size() >= 2 && word[1] == ':' && std::isalpha(uint8_t(word[0]))) {
        fcb[0] = uint8_t(std::toupper(uint8_t(word[0])) - 'A' + 1);
        i = 2;
    }
    for (int n = 0; i < word.size() && !std::strchr(SEPARATORS, word[i]); ++i)
        if (n < 8)
            fcb[1 + n++] = uint8_t(std::toupper(uint8_t(word[i])));
    if (i < word.size() && word[i] == '.')
        for (int n = 0, j = int(i) + 1; j < int(word.size()) && !std::strchr(SEPARATORS, word[j]);
             ++j)
            if (n < 3)
                fcb[9 + n++] = uint8_t(std::toupper(uint8_t(word[j])));
}

// COMMAND.COM hands the program the rest of the line after the command's
// name, its blank included, ended by CR; it has room for 126 characters
// and takes <, > and | as redirections, never as arguments.
bool build_tail(const std::vector<std::string> &args, std::string &tail, std::string &error)
{
    tail.clear();
    for (size_t i = 1; i < args.size(); ++i)
        tail += " " + args[i];
    if (tail.find_first_of("<>|\r") != std::string::npos) {
        error = "a DOS command line cannot pass <, >, | or CR to the program";
        return false;
    }
    if (tail.size() > 126) {
        error = "the DOS command line is longer than its 126 characters";
        return false;
    }
    return true;
}

void build_psp(DosCpu &cpu, const std::vector<std::string> &args, const std::string &tail,
               uint16_t environment)
{
    uint16_t psp = cpu.psp;
    uint8_t *p = cpu.at(psp, 0);
    p[0x00] = 0xCD;  // INT 20h
    p[0x01] = 0x20;
    cpu.set_word(psp, 0x02, MEMORY_TOP_SEGMENT);
    for (int i = 0; i < 3; ++i) {  // INT 22h..24h as the parent had them
        cpu.set_word(psp, uint16_t(0x0A + 4 * i), cpu.word(0, uint16_t((0x22 + i) * 4)));
        cpu.set_word(psp, uint16_t(0x0C + 4 * i), cpu.word(0, uint16_t((0x22 + i) * 4 + 2)));
    }
    cpu.set_word(psp, 0x16, psp);  // the parent: the shell, here itself
    static const uint8_t JFT[5] = {1, 1, 1, 0, 2};  // CON, CON, CON, AUX, PRN
    std::memset(p + 0x18, 0xFF, DOS_HANDLES);
    std::memcpy(p + 0x18, JFT, sizeof JFT);
    cpu.set_word(psp, 0x2C, environment);
    cpu.set_word(psp, 0x32, DOS_HANDLES);
    cpu.set_word(psp, 0x34, 0x18);
    cpu.set_word(psp, 0x36, psp);
    p[0x50] = 0xCD;  // INT 21h, RETF
    p[0x51] = 0x21;
    p[0x52] = 0xCB;
    parse_fcb(args.size() > 1 ? args[1] : "", p + 0x5C);
    parse_fcb(args.size() > 2 ? args[2] : "", p + 0x6C);
    p[0x80] = uint8_t(tail.size());
    std::memcpy(p + 0x81, tail.data(), tail.size());
    p[0x81 + tail.size()] = '\r';
}

void build_environment(DosCpu &cpu, uint16_t segment, const std::string &program_name)
{
    static const char VARIABLES[] = "COMSPEC=C:\\COMMAND.COM\0PATH=C:\\\0";
    uint8_t *e = cpu.at(segment, 0);
    std::memcpy(e, VARIABLES, sizeof VARIABLES);  // its own zero ends the list
    uint8_t *after = e + sizeof VARIABLES;
    after[0] = 1;  // one string follows: the program's path
    after[1] = 0;
    std::string path = "C:\\" + program_name;
    std::memcpy(after + 2, path.c_str(), path.size() + 1);
}

std::string dos_name_of(const std::string &file)
{
    std::string name = file.substr(file.find_last_of('/') + 1);
    for (char &c : name)
        c = char(std::toupper(uint8_t(c)));
    return name;
}

// Handles 0 to 2 are CON, 3 AUX and 4 PRN, as DOS opens them.
void set_handles(DosCpu &cpu)
{
    static const struct {
        DosHandle::Kind kind;
        const char *device;
        bool readable;
    } STANDARD[5] = {{DosHandle::CONSOLE, "CON", true}, {DosHandle::CONSOLE, "CON", true},
                     {DosHandle::CONSOLE, "CON", true}, {DosHandle::DEVICE, "AUX", true},
                     {DosHandle::DEVICE, "PRN", false}};
    for (DosHandle &h : cpu.handles)
        h = DosHandle();
    for (int i = 0; i < 5; ++i) {
        DosHandle &h = cpu.handles[i];
        h.kind = STANDARD[i].kind;
        h.device = STANDARD[i].device;
        h.readable = STANDARD[i].readable;
        h.writable = true;
    }
}

bool load(DosCpu &cpu, const std::string &program, const std::vector<std::string> &args,
          std::string &error)
{
    std::FILE *in = std::fopen(program.c_str(), "rb");
    if (in == nullptr) {
        error = "cannot read the DOS program " + program;
        return false;
    }
    std::vector<uint8_t> image(0x10000);
    size_t size = std::fread(image.data(), 1, image.size(), in);
    std::fclose(in);
    // A .COM program and its stack share one segment after the PSP.
    if (size == 0 || size > 0xFF00 - 0x100) {
        error = "the DOS program " + program + " is empty or too large for a .COM program";
        return false;
    }
    std::string tail;
    if (!build_tail(args, tail, error))
        return false;
    install_bios(cpu);
    uint16_t environment = 0;
    dos_arena_init(cpu, &environment, &cpu.psp);
    build_environment(cpu, environment, dos_name_of(program));
    build_psp(cpu, args, tail, environment);
    std::memcpy(cpu.at(cpu.psp, 0x100), image.data(), size);
    set_handles(cpu);
    if (!dos_redirect(cpu, error))
        return false;
    std::memcpy(cpu.vectors_at_start, cpu.at(0, 0), sizeof cpu.vectors_at_start);
    return true;
}

// Registers at the entry of a .COM program, as DOS sets them.
void set_entry_registers(DosCpu &cpu)
{
    for (int seg : {UC_X86_REG_CS, UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_SS})
        cpu.set_reg(seg, cpu.psp);
    cpu.set_reg(UC_X86_REG_FS, 0);
    cpu.set_reg(UC_X86_REG_GS, 0);
    cpu.set_word(cpu.psp, 0xFFFE, 0);  // a RET ends the program through PSP:0000
    cpu.set_reg(UC_X86_REG_SP, 0xFFFE);
    cpu.set_reg(UC_X86_REG_AX, 0);
    cpu.set_reg(UC_X86_REG_BX, 0);
    cpu.set_reg(UC_X86_REG_CX, 0x00FF);
    cpu.set_reg(UC_X86_REG_DX, cpu.psp);
    cpu.set_reg(UC_X86_REG_SI, 0x0100);
    cpu.set_reg(UC_X86_REG_DI, 0xFFFE);
    cpu.set_reg(UC_X86_REG_FLAGS, 0x0202);  // interrupts on
}

// ---------------------------------------------------------------------------
// Memory: RAM, and the text screen's video memory at B800:0000
// ---------------------------------------------------------------------------

// Video memory is the screen model itself: a program that reads or writes
// B800:0000 (B000:0000 on a monochrome adapter) directly sees and changes
// the same cells as the BIOS calls.
const uint32_t VIDEO_COLOUR = 0xB8000, VIDEO_MONO = 0xB0000;
const uint32_t VIDEO_MAPPED = 0x1000;  // a page; the 4,000 bytes of page 0 in it

// The first page, the vectors and the BIOS data area, goes through the
// hooks below for the timer: the BIOS tick count at 0040:006C counts IRQ
// 0 at 18.2 Hz of simulated time, and each read of it, a poll, takes a tick
// of that time as a port access does.
const uint32_t LOW_PAGE = 0x1000;
const uint32_t TICK_COUNT = 0x46C;

uint64_t clock_at_start;

// IRQ 0s since the start of the run, at 1,193,182 / 65,536 Hz.
uint64_t timer_ticks_now()
{
    return (sim().st->clock - clock_at_start) * 1193182 / (65536 * 1000 * SIM_TICKS_PER_MS);
}

void update_tick_count(DosCpu &cpu)
{
    ++sim().st->clock;
    uint32_t count = uint32_t(timer_ticks_now() % 0x1800B0);  // midnight rolls it over
    for (int i = 0; i < 4; ++i)
        cpu.memory[TICK_COUNT + i] = uint8_t(count >> (8 * i));
}

uint64_t low_read(uc_engine *, uint64_t offset, unsigned size, void *user)
{
    DosCpu &cpu = *static_cast<DosCpu *>(user);
    if (offset + size > TICK_COUNT && offset < TICK_COUNT + 4)
        update_tick_count(cpu);
    uint64_t value = 0;
    for (unsigned i = 0; i < size; ++i)
        value |= uint64_t(cpu.memory[offset + i]) << (8 * i);
    return value;
}

void low_write(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *user)
{
    DosCpu &cpu = *static_cast<DosCpu *>(user);
    for (unsigned i = 0; i < size; ++i)
        cpu.memory[offset + i] = uint8_t(value >> (8 * i));
}

uint64_t video_read(uc_engine *, uint64_t offset, unsigned size, void *)
{
    uint64_t value = 0;
    for (unsigned i = 0; i < size; ++i) {
        uint64_t at = offset + i, cell = at / 2;
        uint8_t byte = 0;
        if (cell < uint64_t(ConsoleModel::COLS * ConsoleModel::ROWS)) {
            ConsoleCell c = sim().console.cell(int(cell % ConsoleModel::COLS) + 1,
                                               int(cell / ConsoleModel::COLS) + 1);
            byte = at % 2 ? c.attr : c.ch;
        }
        value |= uint64_t(byte) << (8 * i);
    }
    return value;
}

void video_write(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *)
{
    ConsoleModel &screen = sim().console;
    for (unsigned i = 0; i < size; ++i) {
        uint64_t at = offset + i, cell = at / 2;
        if (cell >= uint64_t(ConsoleModel::COLS * ConsoleModel::ROWS))
            continue;
        int col = int(cell % ConsoleModel::COLS) + 1, row = int(cell / ConsoleModel::COLS) + 1;
        ConsoleCell c = screen.cell(col, row);
        (at % 2 ? c.attr : c.ch) = uint8_t(value >> (8 * i));
        screen.put_at(col, row, c);
    }
}

bool map_memory(DosCpu &cpu)
{
    uint8_t *ram = cpu.memory.data();
    uint32_t video = cpu.mono ? VIDEO_MONO : VIDEO_COLOUR, above = video + VIDEO_MAPPED;
    return lib->mmio_map(cpu.uc, 0, LOW_PAGE, low_read, &cpu, low_write, &cpu) == UC_ERR_OK &&
           lib->mem_map_ptr(cpu.uc, LOW_PAGE, video - LOW_PAGE, UC_PROT_ALL, ram + LOW_PAGE) ==
               UC_ERR_OK &&
           lib->mmio_map(cpu.uc, video, VIDEO_MAPPED, video_read, nullptr, video_write, nullptr) ==
               UC_ERR_OK &&
           lib->mem_map_ptr(cpu.uc, above, DOS_MEMORY_BYTES - above, UC_PROT_ALL, ram + above) ==
               UC_ERR_OK;
}

// ---------------------------------------------------------------------------
// IRQ 0 for a program that hooked the timer
// ---------------------------------------------------------------------------

// Before each block of code: a tick of simulated time, as a port access
// takes, so that a program waiting for its own timer handler sees time pass.
// An IRQ 0 that is due, while interrupts are on and no handler of the
// BIOS's is at work, stops the CPU: a block hook cannot move it elsewhere,
// so execute delivers it between two runs.
void hook_block(uc_engine *uc, uint64_t, uint32_t, void *user)
{
    DosCpu &cpu = *static_cast<DosCpu *>(user);
    ++sim().st->clock;
    if (cpu.irq0_due || timer_ticks_now() <= cpu.timer_ticks || !(flags(cpu) & FLAG_IF) ||
        cpu.reg(UC_X86_REG_CS) == BIOS_ROM_SEGMENT)
        return;
    cpu.timer_ticks = uint32_t(timer_ticks_now());
    cpu.irq0_due = true;
    lib->emu_stop(uc);
}

// The IRQ 0 through the program's vector: the BIOS's own INT 08h calls INT
// 1Ch, and a program's INT 08h comes first and may chain to it.
void deliver_irq0(DosCpu &cpu)
{
    cpu.irq0_due = false;
    uint8_t vector = vector_is_default(cpu, 0x08) ? 0x1C : 0x08;
    if (!vector_is_default(cpu, vector))
        dos_enter_vector(cpu, vector, cpu.reg(UC_X86_REG_IP));
}

bool add_hooks(DosCpu &cpu)
{
    uc_hook h;
    bool ok = lib->hook_add(cpu.uc, &h, UC_HOOK_INSN, (void *)hook_in, &cpu, 1, 0,
                            UC_X86_INS_IN) == UC_ERR_OK &&
              lib->hook_add(cpu.uc, &h, UC_HOOK_INSN, (void *)hook_out, &cpu, 1, 0,
                            UC_X86_INS_OUT) == UC_ERR_OK &&
              lib->hook_add(cpu.uc, &h, UC_HOOK_INTR, (void *)hook_interrupt, &cpu, 1, 0) ==
                  UC_ERR_OK;
    if (ok && counts.count_instructions)
        ok = lib->hook_add(cpu.uc, &h, UC_HOOK_CODE, (void *)hook_count, &cpu, 1, 0) == UC_ERR_OK &&
             lib->hook_add(cpu.uc, &h, UC_HOOK_MEM_WRITE, (void *)hook_store, &cpu, 1, 0) ==
                 UC_ERR_OK;
    return ok;
}

// What stopped the CPU when no service did.
std::string cpu_fault(DosCpu &cpu, uc_err err)
{
    char text[160];
    std::snprintf(text, sizeof text, "the DOS program stopped the emulated CPU at %04X:%04X: %s",
                  cpu.reg(UC_X86_REG_CS), cpu.reg(UC_X86_REG_IP), lib->strerror(err));
    return text;
}

int execute(DosCpu &cpu)
{
    SimMachine &m = sim();
    set_entry_registers(cpu);
    // Unicorn takes the start as a linear address (CS's base plus IP). The
    // program ends only through a service, so the stop address is one that
    // it never reaches.
    uint64_t start = uint64_t(cpu.psp) * 16 + 0x100;
    running = &cpu;
    m.interrupt_flag = running_interrupt_flag;
    uc_err err = lib->emu_start(cpu.uc, start, uint64_t(DOS_MEMORY_BYTES) + 1, 0, 0);
    while (err == UC_ERR_OK && !cpu.ended && cpu.irq0_due) {
        deliver_irq0(cpu);
        start = uint64_t(cpu.reg(UC_X86_REG_CS)) * 16 + cpu.reg(UC_X86_REG_IP);
        err = lib->emu_start(cpu.uc, start, uint64_t(DOS_MEMORY_BYTES) + 1, 0, 0);
    }
    m.interrupt_flag = nullptr;
    if (!cpu.ended) {
        m.machine_error = err != UC_ERR_OK ? cpu_fault(cpu, err)
                                         : "the DOS program ran off the end of the emulated CPU";
        cpu.end(SIM_EXIT_OWN_ERROR);
    }
    note_interrupt_flag(cpu);
    return cpu.status;
}

}  // namespace

void dos_timer_hooked(DosCpu &cpu)
{
    if (cpu.timer_hook)
        return;
    cpu.timer_ticks = uint32_t(timer_ticks_now());
    uc_hook h;
    if (lib->hook_add(cpu.uc, &h, UC_HOOK_BLOCK, (void *)hook_block, &cpu, 1, 0) != UC_ERR_OK)
        return cpu.stop("the emulated CPU cannot take the timer's hook");
    cpu.timer_hook = true;
    // Blocks translated before must get the hook too.
    uint64_t program = uint64_t(cpu.psp) * 16;
    cpu.code_written(program, program + 0x10000);
}

DosCpuCounts &dos_cpu_counts() { return counts; }

const std::vector<uint8_t> &dos_cpu_vectors_left_changed() { return vectors_changed; }

const SimDosSetup &dos_setup() { return setup_of_run; }

int dos_cpu_run(const std::string &program, const std::vector<std::string> &args,
                const SimDosSetup &setup)
{
    SimMachine &m = sim();
    setup_of_run = setup;
    bool counting = counts.count_instructions;
    counts = DosCpuCounts();
    counts.count_instructions = counting;
    turn = WaitTurn();
    DosCpu cpu;
    cpu.mono = setup.video == "mono";
    clock_at_start = m.st->clock;
    vectors_changed.clear();
    std::string error;
    int status = SIM_EXIT_OWN_ERROR;
    lib = unicorn_lib(error);
    if (lib == nullptr) {
        m.machine_error = "the emulated CPU cannot be started: " + error;
    } else if (lib->open(UC_ARCH_X86, UC_MODE_16, &cpu.uc) != UC_ERR_OK) {
        m.machine_error = "the emulated CPU cannot be started";
    } else if (!map_memory(cpu) || !add_hooks(cpu)) {
        m.machine_error = "the emulated CPU cannot be set up";
    } else if (!load(cpu, program, args, error)) {
        m.machine_error = error;
    } else {
        status = execute(cpu);
        if (m.keys_ran_out) {
            status = SIM_EXIT_NO_KEY;
            // As the native core's stop there: the files it made new and
            // still holds (a backup's temporary file) go.
            for (const DosHandle &h : cpu.handles)
                if (h.made_new && h.fd >= 0)
                    (void)unlink(h.host.c_str());
        }
        for (int v = 0; v < 256; ++v)
            if (std::memcmp(cpu.at(0, uint16_t(v * 4)), &cpu.vectors_at_start[v * 2], 4) != 0)
                vectors_changed.push_back(uint8_t(v));
    }
    dos_close_all(cpu);
    if (cpu.uc != nullptr)
        lib->close(cpu.uc);
    sim_run_ended();
    return status;
}
