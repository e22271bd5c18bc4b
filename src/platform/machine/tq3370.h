// The simulated TQ3370 behind ports 0x60/0x64 (its keyboard-controller
// firmware and the loader behind 0xB4) and 0x62/0x66 (the downloaded burner
// with its 64 KB NOR flash). It keeps its own time in the simulated PC's
// ticks: a host byte is taken some ticks after it was written, replies come
// some ticks after their command, erase and program hold the input buffer.
// Everything is worked out lazily at the host's next access, so an idle
// model costs nothing and a poll costs one comparison.
#ifndef KELVAROS_SIM_TQ3370_H
#define KELVAROS_SIM_TQ3370_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../../maps/ports.h"
#include "sim_machine.h"
#include "tq3370_config.h"

// Status bits the model shows beyond the two the host looks at (PC/AT layout).
const uint8_t STATUS_SYS = 1 << 2;       // system flag, a copy of command byte bit 2
const uint8_t STATUS_COMMAND = 1 << 3;   // the last host byte went to the command port
const uint8_t STATUS_UNLOCKED = 1 << 4;  // keyboard not inhibited by the key lock

// The byte the burner leaves in 0x62 when it starts: the host must drain it.
const uint8_t BURNER_HELLO = 0x5A;
const uint32_t LOADER_KEEP_BYTES = 0x10000;  // stream bytes kept for inspection

// Per-address fault flags of the flash.
const uint8_t CELL_STUCK = 1 << 0;
const uint8_t CELL_WEAK = 1 << 1;

enum class Tq3370Mode { firmware, burner, finished };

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
    std::vector<uint8_t> loaded;     // the stream bytes taken (the first 64 KB)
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
    std::vector<KeyCode> keyboard;
    uint32_t keyboard_to_bios = 0;   // codes the BIOS's keyboard interrupt took
    uint32_t keyboard_to_host = 0;   // codes left in 0x60 for the host
    // Burner
    uint16_t address = 0;
    std::vector<uint8_t> flash;
    std::vector<uint8_t> cell_flags;  // per address: CELL_STUCK, CELL_WEAK
    // Per stuck fault: what its cell held when the run began. A stuck cell
    // is how the flash reads, not what it stores: the flash file keeps this.
    std::vector<uint8_t> under_stuck;
    std::vector<uint32_t> weak_left;  // per weak fault: programs still to fail
    std::vector<uint32_t> stall_seen; // per stall fault: matching bytes written
    uint32_t erases = 0, programs = 0, reads = 0;
    // Accounting
    uint64_t accesses = 0;
    uint64_t lost_writes = 0;  // written while input-full, or while restarting: dropped
    uint64_t stale_reads = 0;  // data port read while output-full was clear
    uint64_t violations() const { return lost_writes + stale_reads; }
};

class Tq3370 : public SimPortDevice {
public:
    explicit Tq3370(const Tq3370Config &config);
    bool claims(uint16_t port) const override;
    uint8_t in(uint16_t port, uint64_t now) override;
    void out(uint16_t port, uint8_t value, uint64_t now) override;

    // The burner starts, as after an accepted download (tests may start it
    // directly).
    void start_burner();
    // The operator typed a key that the tool has just read: its make and
    // break codes follow, now + delay and twice that.
    void key_typed(uint8_t key, uint64_t now, uint64_t delay);
    // The operator presses a key at tick `at` and lets it go `hold` ticks
    // later; the BIOS's handler, when it takes the make code, buffers the
    // key for the tool's next read.
    void key_pressed(uint8_t key, uint64_t at, uint64_t hold);
    // Everything due by now done, as at a port access.
    void catch_up(uint64_t now) { advance(now); }
    bool save_flash(std::string &error) const;
    std::string summary() const;  // accesses, violations, state; a second line for a fault's marks

    Tq3370Config config;
    Tq3370State s;

    // Model internals that the command handlers use.
    void reply(Tq3370Link &link, uint8_t value, uint64_t t);
    void event(const std::string &text) const;  // a "# tq3370:" line in the trace

private:
    enum Event { EV_NONE, EV_KBC_TAKE, EV_EC_TAKE, EV_KBC_OUT, EV_EC_OUT, EV_LOADER_END, EV_KEY };
    uint64_t next_at = UINT64_MAX;
    Event next_event = EV_NONE;
    Tq3370Link &link_of(uint16_t port);
    uint8_t status_of(const Tq3370Link &link, uint64_t now) const;
    bool input_busy(const Tq3370Link &link, uint64_t now) const;
    void advance(uint64_t now);
    void schedule();
    void take(Tq3370Link &link, uint64_t t);
    void command(Tq3370Link &link, uint8_t value, uint64_t t);
    void data(Tq3370Link &link, uint8_t value, uint64_t t);
    void count_stall(uint8_t command);
    uint8_t read_data(Tq3370Link &link, uint64_t now);
    void write(Tq3370Link &link, bool is_command, uint8_t value, uint64_t now);
    void violation(bool lost_write, uint16_t port, uint8_t value);
    void key_arrives();
    void key_queue(const Tq3370State::KeyCode &code);
    void bios_interrupt();
    bool keyboard_served() const;
};

// The model on the simulated PC's bus (null when none is installed).
Tq3370 *tq3370();
// A model for the bus, with its flash from the configured file or the
// factory image.
std::shared_ptr<Tq3370> tq3370_make(const Tq3370Config &config);
// The factory image: a zero-sum 64 KB firmware with a "$Rev" tag.
std::vector<uint8_t> tq3370_factory_image(const Tq3370Version &version);

#endif
