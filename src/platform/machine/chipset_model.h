// The simulated chipsets: a PCI BIOS over bus 0 configuration spaces, the
// USB legacy keyboard traps in front of ports 0x60/0x64, and the MCP79's
// legacy control port.
#ifndef KELVAROS_SIM_CHIPSET_MODEL_H
#define KELVAROS_SIM_CHIPSET_MODEL_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../../maps/pci_regs.h"
#include "machine_state.h"
#include "sim_machine.h"

// What a BIOS with USB legacy emulation leaves in a USB function's legacy
// support register: the four 60h/64h traps, SMI on USB interrupt and SMI at
// end of pass-through set, PIRQ routing enabled.
const uint16_t SIM_USB_LEGACY_POWER_ON = 0x203F;

// Status and data that the trapping emulation hands back on 0x64 and 0x60:
// an idle keyboard controller (system flag, last write a command, keyboard
// not inhibited; nothing to read, room for input).
const uint8_t SIM_TRAP_IDLE_STATUS = 0x1C;
const uint8_t SIM_TRAP_IDLE_DATA = 0x00;

// The MCP79's legacy port stays busy (bit 1) this long after power-on.
const uint64_t SIM_MCP79_BUSY_TICKS = 2 * SIM_TICKS_PER_MS;
const uint8_t SIM_MCP79_BUSY = 1 << 1;

struct SimConfigWrite {
    uint8_t bus, devfn, reg, value;
};

class ChipsetModel {
public:
    // Its configuration space and traps in state (null: a state of its own),
    // as they are: empty after a power-on.
    explicit ChipsetModel(ChipsetState *state = nullptr);
    // Adds (or replaces) a function on bus 0. A function that emulates a
    // legacy keyboard gets its legacy support register armed.
    void add_function(uint8_t devfn, uint16_t vendor, uint16_t device, bool usb_legacy = false);
    void remove_function(uint8_t devfn);
    bool present(uint8_t devfn) const;

    // Configuration space as the hardware answers it: absent functions and
    // other buses read all ones and ignore writes.
    uint16_t read_word(uint8_t bus, uint8_t devfn, uint8_t reg) const;
    uint8_t read_byte(uint8_t bus, uint8_t devfn, uint8_t reg) const;
    void write_byte(uint8_t bus, uint8_t devfn, uint8_t reg, uint8_t value);

    // INT 1Ah AH=B1h
    void bios_call(BiosRegs *regs);

    // Port 0x142E of the MCP79
    void enable_mcp79_port();
    bool has_mcp79_port() const { return st_.mcp79_port; }
    uint8_t mcp79_in(uint64_t now) const;
    void mcp79_out(uint8_t value, uint64_t now);

    // True while any trap of the chipset catches ports 0x60/0x64.
    bool trapped() const { return st_.trapped; }

    // The functions present, by devfn (the trapped program's sysfs tree).
    std::vector<uint8_t> functions() const;

    // What the tool did, for the tests.
    std::vector<SimConfigWrite> config_writes;
    std::vector<uint8_t> mcp79_writes;  // every byte written to 0x142E, also the lost ones

private:
    void update_trap();
    ChipsetFunctionState *find(uint8_t devfn);
    const ChipsetFunctionState *find(uint8_t devfn) const;

    std::unique_ptr<ChipsetState> own_;
    ChipsetState &st_;
};

// The chipsets kelvaros-sim knows, as --chipset takes them.
bool sim_chipset_known(const std::string &name);
// "cx700, ich7, ... or no-pci", from the table; " (default)" after `marked`.
std::string sim_chipset_names(const std::string &marked = "");
// Every machine's name, in the table's order (tests that cover every
// machine check their cases against it).
std::vector<std::string> sim_chipset_list();

// Builds config.chipset's machine on m: the PCI BIOS hook, the trap in
// front of every other device, the MCP79 port; its functions are put into
// the machine's state unless attach (the state was powered on already).
// An unknown name throws std::invalid_argument.
void sim_install_chipset(SimMachine &m, bool attach = false);

// The chipset installed by the last sim_reset.
ChipsetModel &sim_chipset();

#endif
