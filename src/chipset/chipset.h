// Chipset legacy-USB control: PCI BIOS access, USB controller
// identification and legacy-trap disabling.
#ifndef KELVAROS_CHIPSET_H
#define KELVAROS_CHIPSET_H

#include "../platform/platform.h"
#include "pci_regs.h"

// Declares PCI configuration access through the BIOS, and the signed chipset code that passes
// between finding a controller and disabling its legacy support.
typedef int16_t UsbChipset;

const UsbChipset CHIPSET_CX700 = 1;
const UsbChipset CHIPSET_ICH8 = 2;
const UsbChipset CHIPSET_ICH7 = 3;
const UsbChipset CHIPSET_ICH9 = 4;
const UsbChipset CHIPSET_MCP79 = 5;
const UsbChipset CHIPSET_NONE = -1;

uint16_t pci_bios_present(void);
// devfn holds the device number above three function bits: device 29, function 7 is 0xEF.
uint16_t pci_read_config_word(uint8_t bus, uint8_t devfn, uint8_t reg);
// Returns the whole AX the BIOS left, so the status is its high byte.
uint16_t pci_write_config_byte(uint8_t bus, uint8_t devfn, uint8_t reg, uint8_t value);

UsbChipset find_usb_controller(void);
int16_t disable_usb_legacy(UsbChipset code);

#endif
