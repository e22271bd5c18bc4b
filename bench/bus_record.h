// Every bus access of a run on the simulated PC, kept in order with its
// time, so that the run can be cut into its flash passes, counted by kind,
// and played back to the tool alone or to the controller model alone.
#ifndef KELVAROS_BENCH_BUS_RECORD_H
#define KELVAROS_BENCH_BUS_RECORD_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine/sim_machine.h"
#include "platform/machine/tq3370_config.h"
#include "platform/sim/sim_process.h"

enum BusKind : uint8_t { BUS_IN, BUS_OUT, BUS_PCI_BIOS };

struct BusEvent {
    uint32_t clock;  // the simulated PC's clock as the access is made
    uint16_t port;   // for BUS_PCI_BIOS: the index of the call
    uint8_t value;   // read or written
    BusKind kind;
};

struct BusRecord {
    std::vector<BusEvent> events;
    std::vector<BiosRegs> bios_in, bios_out;  // the PCI BIOS calls, in order
    uint64_t end_clock = 0;  // the clock when the run ended (the recording's user sets it)
};

// Puts a recorder in front of every device of the simulated PC (after
// sim_reset, before sim_run) and wraps its PCI BIOS.
void bus_record_start(BusRecord &record);

// The tool alone: the recorded answers stand in for every device and the
// PCI BIOS, at the cost of an array read per access. Whether the tool made
// the recorded accesses is checked once it is over (bus_replay_check): the
// same number of reads and writes, the same bytes written, the same time.
// FNV-1a over the writes: order and value both count, at one multiply each.
const uint64_t BUS_HASH_START = 14695981039346656037ull;
inline uint64_t bus_hash_write(uint64_t hash, uint16_t port, uint8_t value)
{
    return (hash ^ (uint64_t(port) << 8 | value)) * 1099511628211ull;
}

struct BusReplay {
    explicit BusReplay(const BusRecord &record);
    const BusRecord &record;
    std::vector<uint8_t> answers;  // the recorded reads' values, in order
    size_t reads = 0, writes = 0, bios_calls = 0;
    uint64_t written_hash = BUS_HASH_START;  // of the writes, in order
};
void bus_replay_start(BusReplay &replay);
// "" when the run made the recorded accesses, else what differed.
std::string bus_replay_check(const BusReplay &replay);

// The controller model alone: the recorded accesses made on a freshly
// powered-on simulated PC (sim_reset first). Returns the number of reads
// whose answer differs from the recorded one.
uint64_t bus_replay_to_model(const BusRecord &record);

// ---------------------------------------------------------------------------
// The passes of a flash run
// ---------------------------------------------------------------------------

// The access kinds counted apart; everything else goes together.
struct KindCounts {
    std::map<std::string, uint64_t> by_kind;  // "in 66", "out 62", ...
    uint64_t accesses = 0;
    uint64_t ticks = 0;  // simulated time, delays included
};

struct PassStats {
    std::string name;     // "erase", "blank check", "program", "verify", ...
    size_t first = 0, end = 0;  // event indexes
    KindCounts counts;
    // Data commands of the pass (0xA0 or 0xA1) and the ticks from one to the
    // next: the cost of one byte, measured on all but the last.
    uint64_t commands = 0;
    uint64_t per_byte_min = 0, per_byte_max = 0;
    double per_byte_mean = 0;
    KindCounts steady;  // accesses from the first data command to the last
};

// Cuts a recorded flash run at the burner commands: the set-up and
// download, each erase, each pass that starts with a set-address command
// (named by the command that follows it and the pass before), the closing.
std::vector<PassStats> bus_passes(const BusRecord &record);

std::string bus_kind_name(const BusEvent &e);

// ---------------------------------------------------------------------------
// The least a host can do
// ---------------------------------------------------------------------------

// Port accesses per byte of the burner's program and read commands for a
// host that waits as the handshake demands (a status read, one read of
// 0x80 before each further status read; each byte written after an
// input-empty poll, each byte read after an output-full one), with nothing
// more: the controller model's timing alone decides how many polls it takes.
uint64_t minimum_accesses_per_program(const Tq3370Timing &timing);
uint64_t minimum_accesses_per_read(const Tq3370Timing &timing);

#endif
