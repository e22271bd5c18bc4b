// The BIOS for the emulated CPU: INT 10h on the simulated screen, INT 16h
// on the key script, INT 15h's delay on the simulated clock and INT 1Ah's
// PCI BIOS from the chipset, as the native build's calls reach them.
#include <cstdio>
#include <string>

#include "../../seam/platform.h"
#include "../machine/sim_machine.h"
#include "dos_cpu.h"
#include "dos_cpu_machine.h"

namespace {

const int COLS = ConsoleModel::COLS;
const int ROWS = ConsoleModel::ROWS;

// The registers of a call as the platform layer's BiosRegs, and back.
BiosRegs bios_regs_of(const DosCpu &cpu)
{
    return BiosRegs{cpu.reg(UC_X86_REG_AX), cpu.reg(UC_X86_REG_BX), cpu.reg(UC_X86_REG_CX),
                    cpu.reg(UC_X86_REG_DX), cpu.reg(UC_X86_REG_SI), cpu.reg(UC_X86_REG_DI), 0};
}

void set_bios_regs(DosCpu &cpu, const BiosRegs &r)
{
    cpu.set_reg(UC_X86_REG_AX, r.ax);
    cpu.set_reg(UC_X86_REG_BX, r.bx);
    cpu.set_reg(UC_X86_REG_CX, r.cx);
    cpu.set_reg(UC_X86_REG_DX, r.dx);
    cpu.set_reg(UC_X86_REG_SI, r.si);
    cpu.set_reg(UC_X86_REG_DI, r.di);
    cpu.set_carry(r.carry != 0);
}

void trace_call(const DosCpu &cpu, uint8_t vector)
{
    if (!sim().trace_on())
        return;
    char line[32];
    std::snprintf(line, sizeof line, "int %02x ax=%04x", vector, cpu.reg(UC_X86_REG_AX));
    sim().trace_line(line);
}

// ---------------------------------------------------------------------------
// INT 10h: one text page of 80 x 25, 0-based in the registers
// ---------------------------------------------------------------------------

ConsoleModel &screen() { return sim().console; }

uint8_t dh(const DosCpu &cpu) { return uint8_t(cpu.reg(UC_X86_REG_DX) >> 8); }
uint8_t dl(const DosCpu &cpu) { return uint8_t(cpu.reg(UC_X86_REG_DX)); }
uint8_t bh(const DosCpu &cpu) { return uint8_t(cpu.reg(UC_X86_REG_BX) >> 8); }
uint8_t bl(const DosCpu &cpu) { return uint8_t(cpu.reg(UC_X86_REG_BX)); }

// Before the first clear, the console channel's characters are lines of
// text like the standard output's (as the native build records them).
void note_before_clear(uint8_t c)
{
    SimMachine &m = sim();
    if (!m.console.cleared_once())
        m.pre_clear_text += char(c);
}

// Count cells from the cursor on, row after row, never past the screen's
// end; the cursor stays. keep_attr: AH=0Ah, the cells keep their colour.
void write_cells(uint8_t c, uint8_t attr, uint16_t count, bool keep_attr)
{
    ConsoleModel &s = screen();
    int col = s.col(), row = s.row();
    if (count == 1)
        note_before_clear(c);
    for (uint16_t i = 0; i < count && row <= ROWS; ++i) {
        uint8_t a = keep_attr ? s.cell(col, row).attr : attr;
        s.put_at(col, row, ConsoleCell{c, a});
        if (++col > COLS) {
            col = 1;
            ++row;
        }
    }
}

// AH=06h and 07h: a window scrolled by AL rows (0: cleared), the rows that
// come in filled with blanks in BH.
void scroll(DosCpu &cpu, bool up)
{
    int top = (cpu.reg(UC_X86_REG_CX) >> 8) + 1, left = (cpu.reg(UC_X86_REG_CX) & 0xFF) + 1;
    int bottom = dh(cpu) + 1, right = dl(cpu) + 1;
    if (right > COLS)
        right = COLS;
    if (bottom > ROWS)
        bottom = ROWS;
    if (top > bottom || left > right)
        return;
    int height = bottom - top + 1, lines = cpu.al();
    ConsoleModel &s = screen();
    uint8_t fill = bh(cpu);
    if ((lines == 0 || lines >= height) && top == 1 && left == 1 && bottom == ROWS && right == COLS) {
        // The whole screen blanked: the screen's clear, cursor kept.
        int col = s.col(), row = s.row();
        uint8_t attr = s.attr();
        s.set_attr(fill);
        s.clear();
        s.set_attr(attr);
        s.go_to(col, row);
        return;
    }
    if (lines == 0 || lines > height)
        lines = height;
    if (lines < height) {
        if (up)
            s.move(left, top + lines, right, bottom, left, top);
        else
            s.move(left, top, right, bottom - lines, left, top + lines);
    }
    int first = up ? bottom - lines + 1 : top;
    for (int r = first; r < first + lines; ++r)
        for (int c = left; c <= right; ++c)
            s.put_at(c, r, ConsoleCell{' ', fill});
}

// AH=13h: CX characters at ES:BP from DH,DL; AL bit 0 moves the cursor
// after them, bit 1 takes each character's attribute from the string.
// The teletype's controls act; the rest wraps and scrolls.
void write_string(DosCpu &cpu)
{
    uint8_t mode = cpu.al();
    uint16_t es = cpu.reg(UC_X86_REG_ES), bp = cpu.reg(UC_X86_REG_BP), count = cpu.reg(UC_X86_REG_CX);
    ConsoleModel &s = screen();
    int saved_col = s.col(), saved_row = s.row();
    s.go_to(dl(cpu) + 1, dh(cpu) + 1);
    for (uint16_t i = 0; i < count; ++i) {
        uint8_t c = *cpu.at(es, uint16_t(bp + (mode & 2 ? 2 * i : i)));
        uint8_t attr = mode & 2 ? *cpu.at(es, uint16_t(bp + 2 * i + 1)) : bl(cpu);
        note_before_clear(c);
        if (c == '\r' || c == '\n' || c == '\b' || c == '\a') {
            s.out_put(c);
            continue;
        }
        uint8_t old = s.attr();
        s.set_attr(attr);
        s.con_put(c);
        s.set_attr(old);
    }
    if (!(mode & 1))
        s.go_to(saved_col, saved_row);
}

// Only page 0 exists on the simulated PC's screen.
bool page_zero(DosCpu &cpu, const char *what)
{
    if (bh(cpu) == 0)
        return true;
    char text[48];
    std::snprintf(text, sizeof text, "INT 10h %s on page %u", what, bh(cpu));
    cpu.unserved(text);
    return false;
}

// The BIOS data area of a video mode: mode, columns, rows - 1, the CRT
// controller's port, and the adapter in the equipment word.
void set_video_data(DosCpu &cpu, uint8_t mode, uint8_t columns, uint8_t rows)
{
    cpu.video_mode = mode;
    *cpu.at(0x40, 0x49) = mode;
    cpu.set_word(0x40, 0x4A, columns);
    *cpu.at(0x40, 0x84) = uint8_t(rows - 1);
    cpu.set_word(0x40, 0x63, cpu.mono ? 0x3B4 : 0x3D4);
    uint16_t equipment = uint16_t((cpu.word(0x40, 0x10) & ~0x30) | (cpu.mono ? 0x30 : 0x20));
    cpu.set_word(0x40, 0x10, equipment);
}

// What the simulated screen can show: 80 x 25 text. In another mode the
// calls that draw or read cells are not served.
bool screen_shows_mode(DosCpu &cpu)
{
    uint8_t mode = cpu.video_mode;
    return (mode == 0x02 || mode == 0x03 || mode == 0x07) && cpu.word(0x40, 0x4A) == COLS &&
           *cpu.at(0x40, 0x84) == ROWS - 1;
}

// AH=00h: the adapter's own 80 x 25 text mode, screen cleared.
void set_mode(DosCpu &cpu)
{
    uint8_t mode = uint8_t(cpu.al() & 0x7F);
    if (mode != (cpu.mono ? 0x07 : 0x03)) {
        char what[48];
        std::snprintf(what, sizeof what, "INT 10h AX=%04Xh on a %s adapter", cpu.reg(UC_X86_REG_AX),
                      cpu.mono ? "monochrome" : "colour");
        return cpu.unserved(what);
    }
    set_video_data(cpu, mode, COLS, ROWS);
    if (!(cpu.al() & 0x80)) {
        ConsoleModel &s = screen();
        uint8_t attr = s.attr();
        s.set_attr(0x07);
        s.clear();
        s.set_attr(attr);
        s.go_to(1, 1);
    }
    sim().bios_calls.push_back("video mode " + std::to_string(mode));
}

void video_call(DosCpu &cpu)
{
    ConsoleModel &s = screen();
    uint8_t ah = cpu.ah();
    // The mode, the cursor's shape and place are served in any mode.
    bool drawing = ah != 0x00 && ah != 0x01 && ah != 0x02 && ah != 0x03 && ah != 0x0F;
    if (drawing && !screen_shows_mode(cpu)) {
        char what[96];
        std::snprintf(what, sizeof what,
                      "INT 10h AH=%02Xh in video mode %02Xh (%u x %u)",
                      ah, cpu.video_mode, cpu.word(0x40, 0x4A), *cpu.at(0x40, 0x84) + 1u);
        return cpu.unserved(what);
    }
    switch (ah) {
    case 0x00: return set_mode(cpu);
    case 0x01: {  // cursor shape: as the native build's own call
        BiosRegs r = bios_regs_of(cpu);
        bios_int(BIOS_INT_VIDEO, &r);
        return;
    }
    case 0x02:
        if (!page_zero(cpu, "AH=02h"))
            return;
        // A move to a later row, before the first clear, is a new line of
        // that text (a program's own teletype does so).
        if (dh(cpu) + 1 > s.row())
            note_before_clear('\n');
        s.go_to(dl(cpu) + 1, dh(cpu) + 1);
        return;
    case 0x03:
        if (!page_zero(cpu, "AH=03h"))
            return;
        cpu.set_reg(UC_X86_REG_DX, uint16_t((s.row() - 1) << 8 | (s.col() - 1)));
        cpu.set_reg(UC_X86_REG_CX, uint16_t(s.cursor_start() << 8 | s.cursor_end()));
        return;
    case 0x06: return scroll(cpu, true);
    case 0x07: return scroll(cpu, false);
    case 0x08: {
        if (!page_zero(cpu, "AH=08h"))
            return;
        ConsoleCell c = s.cell(s.col(), s.row());
        cpu.set_reg(UC_X86_REG_AX, uint16_t(c.attr << 8 | c.ch));
        return;
    }
    case 0x09:
    case 0x0A:
        if (page_zero(cpu, cpu.ah() == 0x09 ? "AH=09h" : "AH=0Ah"))
            write_cells(cpu.al(), bl(cpu), cpu.reg(UC_X86_REG_CX), cpu.ah() == 0x0A);
        return;
    case 0x0F:  // the mode, its columns, page 0
        cpu.set_reg(UC_X86_REG_AX, uint16_t(cpu.word(0x40, 0x4A) << 8 | cpu.video_mode));
        cpu.set_reg(UC_X86_REG_BX, uint16_t(cpu.reg(UC_X86_REG_BX) & 0x00FF));
        return;
    case 0x13:
        if (page_zero(cpu, "AH=13h"))
            write_string(cpu);
        return;
    default: break;
    }
    char what[32];
    std::snprintf(what, sizeof what, "INT 10h AH=%02Xh", cpu.ah());
    cpu.unserved(what);
}

}  // namespace

void dos_video_start(DosCpu &cpu)
{
    const std::string &video = dos_setup().video;
    if (video == "40x25")
        set_video_data(cpu, 0x01, 40, 25);
    else if (video == "80x50")
        set_video_data(cpu, 0x03, COLS, 50);
    else
        set_video_data(cpu, cpu.mono ? 0x07 : 0x03, COLS, ROWS);
}

// The cursor-shape call goes through the platform layer's own INT 10h,
// which traces it; the rest of INT 10h is traced here.
void dos_serve_video(DosCpu &cpu)
{
    if (cpu.ah() != 0x01)
        trace_call(cpu, 0x10);
    video_call(cpu);
}

// INT 16h AH=00h and 10h: the next key, without a scan code of its own;
// AH=01h and 11h: whether the BIOS's buffer holds one (zero flag clear,
// the key in AL). The script's keys are no buffered keys: a flush through
// AH=01h leaves them alone.
void dos_serve_keyboard(DosCpu &cpu)
{
    trace_call(cpu, 0x16);
    uint8_t ah = cpu.ah();
    const uint16_t ZERO_FLAG = 0x0040;
    uint8_t key;
    if (ah == 0x01 || ah == 0x11) {
        bool waiting = sim_bios_key(&key);
        cpu.set_flag(ZERO_FLAG, !waiting);
        if (waiting)
            cpu.set_reg(UC_X86_REG_AX, key);
        return;
    }
    if (ah != 0x00 && ah != 0x10) {
        char what[32];
        std::snprintf(what, sizeof what, "INT 16h AH=%02Xh", ah);
        return cpu.unserved(what);
    }
    if (!sim_next_key(&key))
        return cpu.end(SIM_EXIT_NO_KEY);
    cpu.set_reg(UC_X86_REG_AX, key);
}

// INT 15h AH=86h: wait CX:DX microseconds, on the simulated clock as the
// native build's delay is (one tick, one microsecond).
void dos_serve_system(DosCpu &cpu)
{
    trace_call(cpu, 0x15);
    if (cpu.ah() != 0x86) {
        char what[32];
        std::snprintf(what, sizeof what, "INT 15h AH=%02Xh", cpu.ah());
        return cpu.unserved(what);
    }
    SimMachine &m = sim();
    if (dos_setup().no_bios_wait) {  // as a BIOS without the call: carry, AH=86h
        cpu.set_reg(UC_X86_REG_AX, uint16_t(0x8600 | cpu.al()));
        return cpu.set_carry(true);
    }
    uint32_t us = uint32_t(cpu.reg(UC_X86_REG_CX)) << 16 | cpu.reg(UC_X86_REG_DX);
    m.st->clock += uint64_t(us) * SIM_TICKS_PER_MS / 1000;
    if (m.observer != nullptr)
        m.observer->delayed();
    cpu.set_carry(false);
}

// INT 1Ah AH=B1h: the chipset's PCI BIOS through the platform layer's own
// call, which traces it as for the native build. Without one, the call
// returns with carry set and AH as it was, as a BIOS without it does.
void dos_serve_pci(DosCpu &cpu)
{
    BiosRegs r = bios_regs_of(cpu);
    if (cpu.ah() != 0xB1) {
        char what[32];
        std::snprintf(what, sizeof what, "INT 1Ah AH=%02Xh", cpu.ah());
        return cpu.unserved(what);
    }
    bios_int(BIOS_INT_PCI, &r);
    set_bios_regs(cpu, r);
}
