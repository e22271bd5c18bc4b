// Everything of the simulated machine that changes as a program runs on
// it: the clock, the TQ3370 with its flash and keyboard, the chipset's
// configuration space and traps, the trace's folding. One block of plain
// data without a pointer in it, so that it can lie in memory that several
// processes map (a trapped program, its guard and kelvaros-sim) or in a
// file that outlives them; the devices that act on it are each process's
// own objects (SimMachine::st points at it).
#ifndef KELVAROS_SIM_MACHINE_STATE_H
#define KELVAROS_SIM_MACHINE_STATE_H

#include <array>
#include <cstddef>
#include <cstdint>

#include "../../maps/pci_regs.h"
#include "../../maps/ports.h"

// A list of at most N values, in place: what a std::vector would be if it
// could live in shared memory.
template <typename T, uint32_t N> struct FixedList {
    T items[N];
    uint32_t count = 0;

    uint32_t size() const { return count; }
    static constexpr uint32_t capacity() { return N; }
    bool empty() const { return count == 0; }
    bool full() const { return count == N; }
    void clear() { count = 0; }
    T *begin() { return items; }
    T *end() { return items + count; }
    const T *begin() const { return items; }
    const T *end() const { return items + count; }
    T &operator[](uint32_t i) { return items[i]; }
    const T &operator[](uint32_t i) const { return items[i]; }
    T &front() { return items[0]; }
    const T &front() const { return items[0]; }
    T &back() { return items[count - 1]; }
    // False, and nothing kept, when the list is full.
    bool push_back(const T &value)
    {
        if (count == N)
            return false;
        items[count++] = value;
        return true;
    }
    bool insert(T *at, const T &value)
    {
        if (count == N)
            return false;
        for (T *p = end(); p != at; --p)
            *p = *(p - 1);
        *at = value;
        ++count;
        return true;
    }
    void erase(T *at)
    {
        for (T *p = at; p + 1 < end(); ++p)
            *p = *(p + 1);
        --count;
    }
};

// How many faults of one kind (stuck cells, weak cells, stalls, host
// stalls) a machine takes: the option parser refuses more.
const uint32_t SIM_FAULTS_MAX = 64;
// Scan codes on their way from the keyboard: two for each key.
const uint32_t SIM_KEY_CODES_MAX = 512;
// --key-at keys a run takes (their codes wait in the keyboard from the start).
const uint32_t SIM_TIMED_KEYS_MAX = 200;

// ---------------------------------------------------------------------------
// The TQ3370
// ---------------------------------------------------------------------------

enum class Tq3370Mode : uint8_t { firmware, burner, finished };

// One host interface: a data port and a status/command port.
struct Tq3370Link {
    uint16_t data_port, status_port;
    bool keyboard;  // 0x60/0x64, the firmware's and its loader's; else the burner's
    // Its timing (from Tq3370Timing), in ticks
    uint32_t take_ticks = 0;   // host byte written until the controller takes it
    uint32_t reply_ticks = 0;  // command taken (or reply read) until the next reply byte
    // Host to controller
    bool input_full = false;
    bool input_is_command = false;
    uint8_t input = 0;
    uint64_t take_at = 0;     // when the controller takes the input byte
    uint64_t busy_until = 0;  // input-full held while an operation runs
    bool last_was_command = false;
    // Controller to host: one output register, fed from a short queue
    bool output_full = false;
    uint8_t output = 0;  // the register; once read, the stale byte
    bool output_is_key = false;  // the register holds a scan code
    uint8_t queue[8] = {};
    uint8_t queue_head = 0, queue_len = 0;
    uint64_t output_at = 0;  // when the queue's head may enter the register
    // A command waiting for its parameter bytes
    uint8_t latch = 0;
    uint8_t params_seen = 0;
    uint8_t params[2] = {};
    bool stalled = false;  // never takes or answers again
    uint32_t commands[256] = {};  // commands taken, by value
};

const uint32_t LOADER_KEEP_BYTES = 0x10000;  // stream bytes kept for inspection

struct Tq3370State {
    Tq3370Mode mode = Tq3370Mode::firmware;
    uint8_t command_byte = 0;
    Tq3370Link kbc{KBC_DATA, KBC_STATUS, true};
    Tq3370Link ec{EC_DATA, EC_STATUS, false};
    uint64_t kbc_up_at = 0;  // firmware takes input no earlier (UINT64_MAX: burner runs)
    // Loader behind 0xB4
    bool loading = false;
    uint64_t load_last = 0;          // last stream byte taken
    uint32_t load_count = 0;         // stream bytes taken
    uint8_t load_sum = 0;
    FixedList<uint8_t, LOADER_KEEP_BYTES> loaded;  // the stream bytes taken (the first 64 KB)
    uint8_t load_reply = 0;          // last verdict: 0xFA, 0xFE, or 0 before any
    // The keyboard: scan codes on their way to the controller, in the order
    // of the tick at which each is sent. The keyboard holds them while the
    // controller does not take them (its interface disabled, the burner
    // running) and sends them once it does.
    struct KeyCode {
        uint64_t at;
        uint8_t code;
        uint8_t key;  // the character the BIOS buffers for a make code; 0 none
    };
    FixedList<KeyCode, SIM_KEY_CODES_MAX> keyboard;
    uint32_t keyboard_to_bios = 0;   // codes the BIOS's keyboard interrupt took
    uint32_t keyboard_to_host = 0;   // codes left in 0x60 for the host
    // Burner
    uint16_t address = 0;
    std::array<uint8_t, FLASH_SIZE> flash;
    std::array<uint8_t, FLASH_SIZE> cell_flags;  // per address: CELL_STUCK, CELL_WEAK
    // Per stuck fault: what its cell held when the run began. A stuck cell
    // is how the flash reads, not what it stores: the flash file keeps this.
    FixedList<uint8_t, SIM_FAULTS_MAX> under_stuck;
    FixedList<uint32_t, SIM_FAULTS_MAX> weak_left;  // per weak fault: programs still to fail
    FixedList<uint32_t, SIM_FAULTS_MAX> stall_seen; // per stall fault: matching bytes written
    uint32_t erases = 0, programs = 0, reads = 0;
    // Accounting
    uint64_t accesses = 0;
    uint64_t lost_writes = 0;  // written while input-full, or while restarting: dropped
    uint64_t stale_reads = 0;  // data port read while output-full was clear
    uint64_t violations() const { return lost_writes + stale_reads; }
    // The next thing the controller does by itself, and when: worked out
    // after every change, so that a poll costs one comparison.
    uint64_t next_at = UINT64_MAX;
    uint8_t next_event = 0;
};

// ---------------------------------------------------------------------------
// The chipset
// ---------------------------------------------------------------------------

const uint32_t SIM_PCI_FUNCTIONS_MAX = 16;

struct ChipsetFunctionState {
    uint8_t devfn;
    std::array<uint8_t, PCI_CONFIG_SIZE> config;
};

struct ChipsetState {
    FixedList<ChipsetFunctionState, SIM_PCI_FUNCTIONS_MAX> functions;
    FixedList<uint8_t, SIM_PCI_FUNCTIONS_MAX> legacy_functions;  // whose register traps 0x60/0x64
    bool mcp79_port = false;
    bool mcp79_trap = false;
    bool trapped = false;
};

// ---------------------------------------------------------------------------
// The trace: the line being built, the last one held back to fold its
// repeats, and what waits to be written
// ---------------------------------------------------------------------------

const uint32_t SIM_TRACE_LINE_MAX = 512;
const uint32_t SIM_TRACE_BUFFER = 0x10000;

struct TraceState {
    char building[SIM_TRACE_LINE_MAX];
    uint32_t building_len = 0;
    bool building_joined = false;  // a delay read is joined to it already
    char pending[SIM_TRACE_LINE_MAX];
    uint32_t pending_len = 0;
    uint64_t repeats = 0;
    char out[SIM_TRACE_BUFFER];
    uint32_t out_len = 0;
};

// ---------------------------------------------------------------------------
// The whole machine
// ---------------------------------------------------------------------------

const uint32_t SIM_STATE_MAGIC = 0x4B4D5331;  // "KMS1": the layout below

struct MachineState {
    uint32_t magic = SIM_STATE_MAGIC;
    uint32_t size = sizeof(MachineState);
    uint64_t clock = 0;          // ticks since power-on
    uint64_t port_accesses = 0;
    bool download_stream = false;  // the host's last command to 0x64 was 0xB4
    uint32_t host_stall_seen[SIM_FAULTS_MAX] = {};  // bytes seen at each stall's point
    Tq3370State tq3370;
    ChipsetState chipset;
    TraceState trace;
};

#endif
