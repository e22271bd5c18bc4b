// PCI configuration access through the real-mode PCI BIOS (INT 1Ah, AH = B1h).
#ifndef KELVAROS_PCI_BIOS_H
#define KELVAROS_PCI_BIOS_H

#include "../maps/pci_regs.h"
#include "../seam/platform.h"

uint16_t pci_bios_present(void);  // nonzero when the BIOS answers the installation check
uint16_t pci_read_config_word(uint8_t bus, uint8_t devfn, uint8_t reg);  // all ones when absent
uint16_t pci_write_config_byte(uint8_t bus, uint8_t devfn, uint8_t reg, uint8_t value);  // AX as left

#endif
