// PCI configuration access through the real-mode PCI BIOS (INT 1Ah, AH = B1h).
#include "chipset.h"

namespace {

uint16_t pci_ax(uint8_t function) { return uint16_t(PCI_BIOS_FUNC << 8 | function); }

uint16_t pci_bx(uint8_t bus, uint8_t devfn) { return uint16_t(bus << 8 | devfn); }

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
    BiosRegs regs = {};
    regs.ax = pci_ax(PCI_READ_CONFIG_WORD);
    regs.bx = pci_bx(bus, devfn);
    regs.di = reg;
    // Status is not looked at; a BIOS that fails without touching CX then
    // yields the all-ones of an absent function, which no caller mistakes
    // for a device.
    regs.cx = PCI_ABSENT;
    bios_int(BIOS_INT_PCI, &regs);
    return regs.cx;
}

uint16_t pci_write_config_byte(uint8_t bus, uint8_t devfn, uint8_t reg, uint8_t value)
{
    BiosRegs regs = {};
    regs.ax = pci_ax(PCI_WRITE_CONFIG_BYTE);
    regs.bx = pci_bx(bus, devfn);
    regs.di = reg;
    regs.cx = value;
    bios_int(BIOS_INT_PCI, &regs);
    return regs.ax;
}
