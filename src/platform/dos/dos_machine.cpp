// The platform layer on a real-mode PC: ports, the interrupt flag, BIOS
// calls, key input, the delay and far memory.
#include "dos_runtime.h"
#include "real_int.h"

// ---------------------------------------------------------------------------
// Ports and the interrupt flag
// ---------------------------------------------------------------------------

// port_in, port_out, irq_disable and irq_enable are inline (platform_inline.h).

// ---------------------------------------------------------------------------
// BIOS services at register level
// ---------------------------------------------------------------------------

void bios_int(uint8_t vector, BiosRegs *regs)
{
    RealRegs r = {};
    r.eax = regs->ax;
    r.ebx = regs->bx;
    r.ecx = regs->cx;
    r.edx = regs->dx;
    r.esi = regs->si;
    r.edi = regs->di;
    switch (vector) {
    case BIOS_INT_VIDEO:
        real_int<BIOS_INT_VIDEO>(r);
        break;
    case BIOS_INT_PCI:
        real_int<BIOS_INT_PCI>(r);
        break;
    default:
        // The platform offers these two vectors only; an unknown one is
        // answered like a service that is not there.
        regs->carry = 1;
        return;
    }
    regs->ax = uint16_t(r.eax);
    regs->bx = uint16_t(r.ebx);
    regs->cx = uint16_t(r.ecx);
    regs->dx = uint16_t(r.edx);
    regs->si = uint16_t(r.esi);
    regs->di = uint16_t(r.edi);
    regs->carry = r.carry;
}

// ---------------------------------------------------------------------------
// Keyboard and time
// ---------------------------------------------------------------------------

namespace {

const uint8_t CTRL_Z = 0x1A;

// IOCTL AX=4400h: the handle's device word has the console's bit (bit 0
// for input, bit 1 for output) only on the console device itself.
bool handle_is_console(uint16_t handle, uint16_t console_bit)
{
    const uint16_t IS_DEVICE = 1 << 7;
    RealRegs r = regs_ax(0x4400);
    r.ebx = handle;
    dos_call(r);
    return !r.carry && (r.edx & IS_DEVICE) && (r.edx & console_bit);
}

}  // namespace

bool stdout_is_console(void) { return handle_is_console(1, 1 << 1); }

uint8_t key_read(void)
{
    console_flush();
    // From a redirected input, function 07h would read on at its end for
    // ever: the bytes are read as a file's. Its end, an error or a Ctrl-Z
    // answers No, as nobody is left to type.
    if (!handle_is_console(0, 1 << 0)) {
        uint8_t key = 0;
        RealRegs r = regs_ax(0x3F00);
        r.ebx = 0;
        r.ecx = 1;
        r.edx = near_offset(&key);
        dos_call(r);
        return r.carry || r.ax() != 1 || key == CTRL_Z ? 'N' : key;
    }
    RealRegs r = regs_ax(0x0700);  // direct input without echo, no Ctrl-C check
    dos_call(r);
    return r.al();
}

namespace {

// INT 16h AH=01h: whether the BIOS's keyboard buffer holds a key (zero
// flag clear).
bool bios_key_waiting(void)
{
    uint16_t ax = 0x0100;
    bool empty;
    __asm__ __volatile__("int $0x16" : "+a"(ax), "=@ccz"(empty) : : "memory", "cc");
    return !empty;
}

}  // namespace

// The BIOS's buffer only: a redirected standard input, which INT 21h reads,
// keeps its bytes. Bounded beyond the buffer's 15 keys, in case a BIOS
// keeps saying there is one.
void key_flush(void)
{
    const uint8_t BIOS_BUFFER_KEYS = 16;
    for (uint8_t n = 0; n < BIOS_BUFFER_KEYS && bios_key_waiting(); ++n) {
        RealRegs r = regs_ax(0x0000);
        real_int<0x16>(r);
    }
}

namespace {

// The BIOS timer count at 0040:006C, 18.2 ticks a second.
const uint16_t BIOS_DATA_SEGMENT = 0x0040;
const uint16_t BIOS_TICK_COUNT = 0x006C;
const uint32_t MS_PER_TICK_X100 = 5493;  // 54.93 ms

uint8_t tick_low_byte(void) { return *FarPtr::at(BIOS_DATA_SEGMENT, BIOS_TICK_COUNT); }

// Fallback for a BIOS without INT 15h AH=86h. The first tick comes after
// anything from 0 to 55 ms, so one tick more than the delay needs is
// awaited: the delay is never shorter than asked.
void delay_by_ticks(uint16_t ms)
{
    uint32_t ticks = (uint32_t(ms) * 100 + MS_PER_TICK_X100 - 1) / MS_PER_TICK_X100 + 1;
    uint8_t last = tick_low_byte();
    while (ticks != 0) {
        uint8_t now = tick_low_byte();
        if (now != last) {
            last = now;
            --ticks;
        }
    }
}

}  // namespace

void delay_ms(uint16_t ms)
{
    console_flush();
    if (ms == 0)
        return;
    uint32_t us = uint32_t(ms) * 1000;
    RealRegs r = regs_ax(0x8600);
    r.ecx = us >> 16;
    r.edx = us & 0xFFFF;
    real_int<0x15>(r);
    if (r.carry)
        delay_by_ticks(ms);
}

// ---------------------------------------------------------------------------
// Far memory
// ---------------------------------------------------------------------------

namespace {

const uint32_t FAR_BLOCK_MAX = 0x10000;  // one real-mode segment

}  // namespace

FarPtr far_alloc(uint32_t size)
{
    if (size == 0 || size > FAR_BLOCK_MAX)
        return FarPtr();
    RealRegs r = regs_ax(0x4800);
    r.ebx = (size + 15) / 16;  // paragraphs
    dos_call(r);
    if (r.carry)
        return FarPtr();
    return FarPtr::at(r.ax(), 0);
}

void far_free(FarPtr block)
{
    if (far_is_null(block))
        return;
    // AH=49h takes the block in ES, which the compiler expects to hold DS.
    uint16_t segment = block.segment();
    uint32_t ax = 0x4900;
    __asm__ __volatile__("pushw %%es\n\t"
                         "movw %w1, %%es\n\t"
                         "int $0x21\n\t"
                         "popw %%es"
                         : "+a"(ax)
                         : "r"(segment)
                         : "memory", "cc");
}
