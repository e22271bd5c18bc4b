// PCI configuration access through the real-mode PCI BIOS (INT 1Ah, AH = B1h).
#include "pci_bios.h"

namespace {

uint16_t pci_ax(uint8_t function) { return uint16_t(PCI_BIOS_FUNC << 8 | function); }

uint16_t pci_bx(uint8_t bus, uint8_t devfn) { return uint16_t(bus << 8 | devfn); }

// One configuration-space call: the function's address in BX, the register
// in DI, cx going in; the registers as the BIOS left them.
BiosRegs pci_config_call(uint8_t function, uint8_t bus, uint8_t devfn, uint8_t reg, uint16_t cx)
{
    BiosRegs regs = {};
    regs.ax = pci_ax(function);
    regs.bx = pci_bx(bus, devfn);
    regs.cx = cx;
    regs.di = reg;
    bios_int(BIOS_INT_PCI, &regs);
    return regs;
}

}  // namespace

uint16_t pci_bios_present(void)
{
    BiosRegs regs = {};
    regs.ax = pci_ax(PCI_BIOS_PRESENT);
    bios_int(BIOS_INT_PCI, &regs);
    // A BIOS without the service may still clear carry; only the "PC" of the
    // signature proves one answered.
    if (regs.carry != 0 || (regs.ax >> 8) != PCI_SUCCESSFUL || regs.dx != PCI_SIGNATURE_LOW)
        return 0;
    return 1;
}

uint16_t pci_read_config_word(uint8_t bus, uint8_t devfn, uint8_t reg)
{
    // Status is not looked at; a BIOS that fails without touching CX then
    // yields the all-ones of an absent function, which no caller mistakes
    // for a device.
    return pci_config_call(PCI_READ_CONFIG_WORD, bus, devfn, reg, PCI_ABSENT).cx;
}

uint16_t pci_write_config_byte(uint8_t bus, uint8_t devfn, uint8_t reg, uint8_t value)
{
    return pci_config_call(PCI_WRITE_CONFIG_BYTE, bus, devfn, reg, value).ax;
}
