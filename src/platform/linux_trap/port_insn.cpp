// Decoding the port instructions.
#include "port_insn.h"

namespace {

// Prefixes that may stand before IN and OUT without changing them: the
// segment overrides, address size, REP (which only the string forms use).
bool ignored_prefix(uint8_t b)
{
    return b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x64 || b == 0x65 || b == 0x67 ||
           b == 0xF2 || b == 0xF3;
}

const size_t MAX_LENGTH = 15;  // the processor's own limit

}  // namespace

bool port_insn_decode(const uint8_t *code, size_t available, PortInsn *insn)
{
    bool operand16 = false;
    size_t i = 0;
    if (available > MAX_LENGTH)
        available = MAX_LENGTH;
    for (; i < available; ++i) {
        uint8_t b = code[i];
        if (b == 0x66)
            operand16 = true;
        else if (!ignored_prefix(b))
            break;
    }
    // A REX prefix comes last, right before the opcode; REX.W does not widen IN or OUT.
    if (i < available && (code[i] & 0xF0) == 0x40)
        ++i;
    if (i >= available)
        return false;
    uint8_t op = code[i++];
    if ((op & 0xF4) != 0xE4)  // E4-E7, EC-EF
        return false;
    PortInsn d{};
    d.in = (op & 0x02) == 0;
    d.port_in_dx = (op & 0x08) != 0;
    d.size = (op & 0x01) == 0 ? 1 : operand16 ? 2 : 4;
    if (!d.port_in_dx) {
        if (i >= available)
            return false;
        d.port_imm = code[i++];
    }
    d.length = uint8_t(i);
    *insn = d;
    return true;
}

uint64_t port_insn_result(uint64_t rax, uint8_t size, uint32_t value)
{
    if (size == 1)
        return (rax & ~uint64_t(0xFF)) | (value & 0xFF);
    if (size == 2)
        return (rax & ~uint64_t(0xFFFF)) | (value & 0xFFFF);
    return value;
}
