// The simulated machine: screen, keyboard and the operator's keys, the I/O
// bus with its devices (the TQ3370, the chipsets), the clock, the disk (a
// host directory) and the BIOS services. It runs no program itself: the
// ways in above it (the core in-process, the emulated real-mode CPU, the
// trapped Linux program) drive it through the bus and the BIOS.
#ifndef KELVAROS_SIM_MACHINE_H
#define KELVAROS_SIM_MACHINE_H

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../seam/platform.h"
#include "../common/console_model.h"
#include "machine_state.h"
#include "tq3370_config.h"

// A device on the simulated I/O bus. The bus offers each access to its
// devices in order; the first that claims the port answers it. `now` is
// the simulated PC's clock at the access (the access counted).
class SimPortDevice {
public:
    virtual ~SimPortDevice() {}
    virtual bool claims(uint16_t port) const = 0;
    virtual uint8_t in(uint16_t port, uint64_t now) = 0;
    virtual void out(uint16_t port, uint8_t value, uint64_t now) = 0;
};

// Watches a run as it happens (kelvaros-sim's live view in a terminal).
class SimObserver {
public:
    virtual ~SimObserver() {}
    virtual void bus_access() = 0;         // before each port access
    virtual void download_begins() = 0;    // the core's process_begin_download
    virtual void delayed() = 0;            // after a delay moved the clock on
    virtual bool key(uint8_t *key) = 0;    // a key of its own; false: the script's
    virtual void drop_typeahead() {}       // keys typed ahead of a key_flush
    // Whether key gives keys of its own (the script's Ctrl-C is then not
    // looked at).
    virtual bool keys_of_its_own() const { return true; }
};

// One port access: time in the simulated PC is counted in these, each
// standing for about 1 us of ISA/LPC bus time.
const uint64_t SIM_TICKS_PER_MS = 1000;

// A host that its operating system preempts: just before its N-th byte at
// a point (b4: the bytes of the download stream after 0xB4; a0, a1, a2,
// a4: the burner's commands) it does nothing for a while.
struct SimHostStall {
    uint8_t point;
    uint32_t nth;     // from 1
    uint64_t ticks;   // about microseconds
};

// A key the operator presses at a moment of the run, whatever the tool
// does then: pressed at tick `at`, let go `hold` ticks later.
struct SimTimedKey {
    uint8_t key;
    uint64_t at;
    uint64_t hold;
};

// What a run of the simulated PC is given.
struct SimConfig {
    std::string dir;         // the PC's current directory; empty: the real one
    std::string keys;        // key codes the operator types, in order
    std::vector<SimTimedKey> timed_keys;  // on the keyboard, at their times
    std::string trace_file;  // every port access and BIOS call, one line each
    std::string chipset = "ich9";  // the machine's chipset
    bool usb_trap_stays = false;   // SMM re-arms the USB legacy traps
    std::vector<SimHostStall> host_stalls;
    Tq3370Config tq3370;           // the keyboard/embedded controller
    // Reads of the file opened under this name fail once read_error_after of
    // its bytes have been read, rewinds included: a medium that goes bad.
    std::string read_error_file;
    uint64_t read_error_after = 0;
    // A file made under this name lies on a disk that fills after
    // write_error_after of its bytes: the write that goes past fails.
    std::string write_error_file;
    uint64_t write_error_after = 0;
};

// Exit status of a run whose key script ran out at a key wait.
const int SIM_EXIT_NO_KEY = 3;
// Exit status when the simulated PC itself fails (a bad option of its own,
// a file it cannot write, a program it cannot run): one that no run of the
// tool gives (0, 1, 2, 255), so that a script never takes it for the tool's.
const int SIM_EXIT_OWN_ERROR = 125;

struct SimMachine {
    SimMachine();
    SimConfig config;
    // What changes as a program runs (the clock, the controller, the
    // chipset, the trace's folding): the machine's own, or a block that
    // other processes share (a trapped program's).
    MachineState *st;
    std::unique_ptr<MachineState> own_state;
    ConsoleModel console;
    size_t key_pos = 0;
    // The BIOS's keyboard buffer: typed keys whose make code its keyboard
    // interrupt took, read before the script's.
    std::deque<uint8_t> bios_keys;
    // Where a key that the keyboard interrupt took goes instead, when a
    // program's own system serves the keyboard (a trapped Linux program's
    // kernel driver, which puts it on its terminal). Null: bios_keys.
    void (*key_taken)(uint8_t key) = nullptr;
    void bios_key(uint8_t key)
    {
        if (key_taken != nullptr)
            key_taken(key);
        else
            bios_keys.push_back(key);
    }
    std::string pre_clear_text;  // what it wrote before it first cleared the screen
    bool interrupts_enabled = true;
    // Where the interrupt flag is while a CPU of its own holds it (the
    // emulated CPU's): asked only when a device needs it, so that no port
    // access pays for reading the CPU's flags. Null: interrupts_enabled.
    bool (*interrupt_flag)() = nullptr;
    bool interrupts_on() const
    {
        return interrupt_flag != nullptr ? interrupt_flag() : interrupts_enabled;
    }
    std::vector<std::shared_ptr<SimPortDevice>> devices;
    // INT 1Ah AH=B1h; none installed: the PC has no PCI BIOS.
    std::function<void(BiosRegs *)> pci_bios;
    bool keys_ran_out = false;
    std::vector<std::string> bios_calls;  // INT 10h / 1Ah calls, for tests
    SimObserver *observer = nullptr;      // none: nobody watches (tests, --screen)
    void (*watch)() = nullptr;            // before each port access too: --report's look
    std::string machine_error;  // what the simulated PC itself failed at (the flash file)
    int trace_fd = -1;          // the --trace file, -1 none
    bool trace_on() const { return trace_fd >= 0; }

    // Before each host write: the time a preemption at this byte takes.
    void host_stall(uint16_t port, uint8_t value);

    uint8_t bus_in(uint16_t port);
    void bus_out(uint16_t port, uint8_t value);
    // One line of the trace; identical lines in a row (polls) fold into one
    // with a count.
    void trace_line(const std::string &line);
    void trace_line(const char *line, size_t length);
    void trace_flush();  // everything so far into the file

private:
    void trace_commit();
    void trace_write_pending();
    void trace_put(const char *text, size_t length);
};

// The one simulated PC of this process. A plain object rather than a
// function-local static: every port access and console call looks it up,
// and the guard of a local static costs more than the access itself.
extern SimMachine sim_machine;
inline SimMachine &sim() { return sim_machine; }

// What a power-on ends of a program that ran before in this process (its
// open files and memory, what it wrote): set by the way in that runs the
// tool in-process, before main. Null: none.
extern void (*sim_program_end)();

// Powers the PC on afresh with the given configuration, in a state of its
// own.
void sim_reset(const SimConfig &config);
// The same in a state that other processes share (which this process
// keeps mapped until the next power-on).
void sim_power_on(const SimConfig &config, MachineState *state);
// This process's devices over a machine that was powered on elsewhere and
// may have run since (a trapped program's): nothing in state changes. The
// trace goes on into trace_fd; without one (-1), into config's trace file,
// made new.
void sim_attach(const SimConfig &config, MachineState *state, int trace_fd);

// The next key the operator types: the BIOS buffer's, the observer's own,
// else the script's. False when the script has run out (said on stderr,
// keys_ran_out set).
bool sim_next_key(uint8_t *key);
// The first key in the BIOS's buffer, the keyboard brought up to now
// first; false when it is empty.
bool sim_bios_key(uint8_t *key);

// The end of every run, whatever ran the tool: the controller's flash is
// written back, the trace is flushed.
void sim_run_ended();

// Host path of a name as the simulated PC's current directory resolves it.
std::string sim_path(const std::string &name);

#endif
