// The x86 port instructions a trapped program executes: IN and OUT with an
// 8-bit port in the instruction (E4-E7) or the port in DX (EC-EF), each in
// its byte form and its word/doubleword form, the operand-size prefix 0x66
// switching the latter between 32 and 16 bits. The string forms (INS,
// OUTS) are not among them.
#ifndef KELVAROS_PORT_INSN_H
#define KELVAROS_PORT_INSN_H

#include <cstddef>
#include <cstdint>

struct PortInsn {
    bool in;           // IN, else OUT
    bool port_in_dx;   // else the immediate below
    uint8_t port_imm;
    uint8_t size;      // 1, 2 or 4 bytes
    uint8_t length;    // of the whole instruction, prefixes included
};

// Decodes the instruction at code (available: how many of its bytes may be
// read): true for an IN or OUT, with what it does.
bool port_insn_decode(const uint8_t *code, size_t available, PortInsn *insn);

// The accumulator after an IN of size bytes gave value: AL and AX leave
// the register's other bits, EAX clears the upper half as every 32-bit
// write in 64-bit mode does.
uint64_t port_insn_result(uint64_t rax, uint8_t size, uint32_t value);

#endif
