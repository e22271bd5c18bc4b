// PCI BIOS services and the configuration registers the tool touches.
#ifndef KELVAROS_PCI_REGS_H
#define KELVAROS_PCI_REGS_H

#include <cstdint>

// INT 1Ah, AH = B1h
const uint8_t PCI_BIOS_FUNC = 0xB1;
const uint8_t PCI_BIOS_PRESENT = 0x01;      // installation check
const uint8_t PCI_READ_CONFIG_WORD = 0x09;
const uint8_t PCI_WRITE_CONFIG_BYTE = 0x0B;
const uint16_t PCI_SIGNATURE_LOW = 0x4350;  // "PC" in DX ('P' in DL)
const uint32_t PCI_SIGNATURE = 0x20494350;  // "PCI " in EDX

// Configuration space
const uint8_t PCI_VENDOR_ID = 0x00;
const uint8_t PCI_DEVICE_ID = 0x02;
const uint8_t PCI_USB_LEGACY = 0xC0;       // UHCI legacy support register
const uint8_t USB_LEGACY_TRAPS = 0x1F;     // bits 0-3: 60h/64h traps, bit 4: SMI on USB IRQ
const uint16_t PCI_ABSENT = 0xFFFF;        // what a read of a missing function gives

// Device/function byte: device in bits 7-3, function in bits 2-0
inline uint8_t pci_devfn(uint8_t device, uint8_t function)
{
    return uint8_t(device << 3 | function);
}

#endif
