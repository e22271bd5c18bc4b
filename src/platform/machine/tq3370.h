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
#include "machine_state.h"
#include "sim_machine.h"
#include "tq3370_config.h"

// Status bits the model shows beyond the two the host looks at (PC/AT layout).
const uint8_t STATUS_SYS = 1 << 2;       // system flag, a copy of command byte bit 2
const uint8_t STATUS_COMMAND = 1 << 3;   // the last host byte went to the command port
const uint8_t STATUS_UNLOCKED = 1 << 4;  // keyboard not inhibited by the key lock

// The byte the burner leaves in 0x62 when it starts: the host must drain it.
const uint8_t BURNER_HELLO = 0x5A;

// Per-address fault flags of the flash.
const uint8_t CELL_STUCK = 1 << 0;
const uint8_t CELL_WEAK = 1 << 1;

class Tq3370 : public SimPortDevice {
public:
    // Powered on, in a state of its own or in the machine's (state): its
    // flash erased, its command byte and timing from config.
    explicit Tq3370(const Tq3370Config &config, Tq3370State *state = nullptr);
    // Over a state that another process powered on and may have run since
    // (a trapped program's, its guard's): nothing in it changes.
    struct Attach {};
    Tq3370(const Tq3370Config &config, Tq3370State &state, Attach);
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
    // The interrupt state has changed (a program's system took its
    // keyboard handler away or gave it back): a scan code waiting in 0x60
    // raises the interrupt now if it is on.
    void interrupts_changed(uint64_t now)
    {
        advance(now);
        bios_interrupt();
    }
    bool save_flash(std::string &error) const;
    std::string summary() const;  // accesses, violations, state; a second line for a fault's marks

    Tq3370Config config;

private:
    std::unique_ptr<Tq3370State> own_;  // when no machine's state was given

public:
    Tq3370State &s;

    // Model internals that the command handlers use.
    void reply(Tq3370Link &link, uint8_t value, uint64_t t);
    void event(const std::string &text) const;  // a "# tq3370:" line in the trace

private:
    enum Event : uint8_t { EV_NONE, EV_KBC_TAKE, EV_EC_TAKE, EV_KBC_OUT, EV_EC_OUT, EV_LOADER_END, EV_KEY };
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
// factory image, powered on in state (null: a state of its own).
std::shared_ptr<Tq3370> tq3370_make(const Tq3370Config &config, Tq3370State *state = nullptr);
// The factory image: a zero-sum 64 KB firmware with a "$Rev" tag.
std::vector<uint8_t> tq3370_factory_image(const Tq3370Version &version);

#endif
