// What the simulated TQ3370 is given at power-on: its timing, its version
// answers, its flash file and the faults injected into it.
#ifndef KELVAROS_SIM_TQ3370_CONFIG_H
#define KELVAROS_SIM_TQ3370_CONFIG_H

#include <cstdint>
#include <string>
#include <vector>

// Times in simulated ticks: one port access, about 1 us (SIM_TICKS_PER_MS).
struct Tq3370Timing {
    // The firmware's main loop looks at its input buffer every few tens of
    // microseconds; the burner runs a tight polling loop from RAM.
    uint32_t kbc_take = 20;   // host byte on 0x60/0x64 until the firmware takes it
    uint32_t kbc_reply = 20;  // command taken (or reply read) until the next reply byte
    uint32_t ec_take = 4;     // host byte on 0x62/0x66 until the burner takes it
    uint32_t ec_reply = 2;    // read command taken until its byte is in 0x62
    uint32_t program = 15;    // one NOR byte program
    uint32_t erase = 300000;  // whole-chip erase: 300 ms, well inside the host's bound
    // The loader has no length field: a stream ends when no byte has come for
    // this long. The host sends back to back, a few ticks apart.
    uint32_t loader_idle = 1000;
    uint32_t restart = 20000;  // burner finished until the firmware answers again
    // A key read until its make code reaches the controller; the break code
    // follows as long again, as the key is let go.
    uint32_t key_codes = 1000;
};

// The answers to 0xD5 (major, minor) and 0xD7 (three bytes).
struct Tq3370Version {
    uint8_t major = 1, minor = 5;
    uint8_t bytes[3] = {0x26, 0x03, 0x11};
};

struct Tq3370Stall {
    uint8_t command;  // a0, a1, a2, a4, or b4 for the loader's stream bytes
    uint32_t nth;     // from 1
};

struct Tq3370CellFault {
    uint16_t address;
    uint32_t value;  // stuck: the value read; weak: programs that fail first
};

struct Tq3370Faults {
    bool kbc_dead = false;             // nothing answers at 0x60/0x64
    std::vector<uint8_t> kbc_silent;   // commands the firmware ignores
    bool burner_refuse = false;        // the loader answers 0xFE
    std::vector<Tq3370Stall> stalls;
    std::vector<Tq3370CellFault> stuck;
    std::vector<Tq3370CellFault> weak;
    bool any() const
    {
        return kbc_dead || burner_refuse || !kbc_silent.empty() || !stalls.empty() ||
               !stuck.empty() || !weak.empty();
    }
};

struct Tq3370Config {
    Tq3370Timing timing;
    Tq3370Version version;
    Tq3370Faults faults;
    // PC/AT command byte as the BIOS leaves it: translation, system flag and
    // keyboard interrupt on; no mouse, so its interrupt is off.
    uint8_t command_byte = 0x45;
    std::string flash_file;  // empty: factory image, nothing written back
};

struct SimConfig;

// Parsers of the kelvaros-sim option values; false with a message in error.
// The faults are the controller's and one of the chipset's, hence the
// whole machine's configuration.
bool tq3370_parse_version(const std::string &text, Tq3370Config &config, std::string &error);
bool sim_parse_fault(const std::string &text, SimConfig &config, std::string &error);
bool tq3370_parse_timing(const std::string &text, Tq3370Config &config, std::string &error);
// What --fault and --timing take, from their tables: "kbc-dead,
// kbc-silent=CMD, ..." and "kbc-take, kbc-reply, ...".
std::string sim_fault_forms();
// Every fault's name (kbc-dead, stall, ...), in the table's order.
std::vector<std::string> sim_fault_list();
std::string tq3370_timing_names();

// What the devices of a machine are given (its chipset, the controller's
// timing, version answers and faults, the host's stalls), as text and
// back: another process builds the same devices over the same machine
// from it. The keys, files and flash file are not in it.
std::string sim_config_text(const SimConfig &config);
bool sim_config_from_text(const std::string &text, SimConfig &config);

#endif
