// PCI BIOS services and the configuration registers the tool touches.
// Included by the chipset code, the simulated chipsets and the tests alike;
// the chipsets themselves are rows of chipsets.h.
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

// PCI BIOS return codes in AH
const uint8_t PCI_SUCCESSFUL = 0x00;
const uint8_t PCI_FUNC_NOT_SUPPORTED = 0x81;
const uint8_t PCI_BAD_REGISTER_NUMBER = 0x87;

// Installation check answers of a PCI BIOS 2.1 (AL, BX)
const uint8_t PCI_MECHANISM_1 = 0x01;       // configuration mechanism #1
const uint16_t PCI_INTERFACE_2_10 = 0x0210; // interface level 2.10, BCD

// Configuration space
const uint16_t PCI_CONFIG_SIZE = 256;      // bytes per function
const uint8_t PCI_VENDOR_ID = 0x00;
const uint8_t PCI_DEVICE_ID = 0x02;
const uint8_t PCI_USB_LEGACY = 0xC0;       // UHCI legacy support register
const uint8_t USB_LEGACY_TRAPS = 0x1F;     // bits 0-3: 60h/64h traps, bit 4: SMI on USB IRQ
const uint8_t USB_LEGACY_PORT_TRAPS = 0x0F; // bits 0-3 alone: the 60h/64h traps
const uint16_t PCI_ABSENT = 0xFFFF;        // what a read of a missing function gives

// Device/function byte: device in bits 7-3, function in bits 2-0
constexpr uint8_t pci_devfn(uint8_t device, uint8_t function)
{
    return uint8_t(device << 3 | function);
}

// Vendor IDs of the known chipsets
const uint16_t PCI_VENDOR_INTEL = 0x8086;
const uint16_t PCI_VENDOR_VIA = 0x1106;
const uint16_t PCI_VENDOR_NVIDIA = 0x10DE;

// The USB functions by which the chipsets are known, and their device IDs
const uint8_t CX700_USB_DEVFN = pci_devfn(16, 0);
const uint16_t CX700_USB_ID = 0x3038;
const uint8_t ICH_USB_DEVFN = pci_devfn(29, 0);  // ICH7, ICH8 and ICH9 alike
const uint16_t ICH8_USB_ID = 0x2830;             // any of 0x2830-0x283F
const uint16_t ICH8_USB_ID_MASK = 0xFFF0;
const uint16_t ICH7_USB_ID = 0x27C8;
const uint16_t ICH9_USB_ID = 0x2934;
const uint8_t MCP79_USB_DEVFN = pci_devfn(3, 0);
const uint16_t MCP79_USB_ID = 0x0AAE;

// The MCP79 has no legacy register in PCI space: its emulation control is
// an I/O port
const uint16_t MCP79_LEGACY_PORT = 0x142E;
const uint8_t MCP79_LEGACY_OFF = 0xF0;

#endif
