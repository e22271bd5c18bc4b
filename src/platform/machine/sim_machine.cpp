// The simulated machine: bus dispatch, the trace, the operator's keys and
// power-on.
#include "sim_machine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "../../maps/ports.h"
#include "chipset_model.h"
#include "tq3370.h"

SimMachine::SimMachine() : st(nullptr), own_state(new MachineState()) { st = own_state.get(); }

SimMachine sim_machine;
void (*sim_program_end)() = nullptr;  // constant-initialised: set before main by its owner

namespace {

// "in 64 1d", "out 66 a0", "in 0cf8 00": formatted by hand, as every traced
// access comes here and a printf per access is most of a traced run's time.
void trace_access(SimMachine &m, const char *dir, uint16_t port, uint8_t value)
{
    static const char HEX[] = "0123456789abcdef";
    char line[16];
    size_t n = 0;
    while (*dir != '\0')
        line[n++] = *dir++;
    line[n++] = ' ';
    for (int shift = port > 0xFF ? 12 : 4; shift >= 0; shift -= 4)
        line[n++] = HEX[(port >> shift) & 0xF];
    line[n++] = ' ';
    line[n++] = HEX[value >> 4];
    line[n++] = HEX[value & 0xF];
    m.trace_line(line, n);
}

// ---------------------------------------------------------------------------
// The operator's keys
// ---------------------------------------------------------------------------

// The key's scan codes follow the read, as a real keyboard's release does.
// A key answered at the command prompt, before the screen is cleared, has
// long been let go when the run first talks to the controller: its codes
// reach the BIOS at once.
uint8_t typed(uint8_t key)
{
    SimMachine &m = sim();
    if (Tq3370 *model = tq3370())
        model->key_typed(key, m.st->clock,
                         m.console.cleared_once() ? model->config.timing.key_codes : 0);
    return key;
}

}  // namespace

uint8_t SimMachine::bus_in(uint16_t port)
{
    if (observer != nullptr)
        observer->bus_access();
    if (watch != nullptr)
        watch();
    uint64_t now = ++st->clock;
    ++st->port_accesses;
    uint8_t value = 0xFF;  // nothing answers: the ISA bus floats high
    for (auto &d : devices)
        if (d->claims(port)) {
            value = d->in(port, now);
            break;
        }
    if (trace_fd >= 0)
        trace_access(*this, "in", port, value);
    return value;
}

void SimMachine::host_stall(uint16_t port, uint8_t value)
{
    uint8_t point = 0;
    if (port == KBC_STATUS)
        st->download_stream = value == KBC_CMD_LOAD_BURNER;
    else if (port == KBC_DATA && st->download_stream)
        point = KBC_CMD_LOAD_BURNER;
    else if (port == EC_STATUS)
        point = value;
    if (point == 0)
        return;
    for (size_t i = 0; i < config.host_stalls.size(); ++i) {
        const SimHostStall &stall = config.host_stalls[i];
        if (stall.point == point && ++st->host_stall_seen[i] == stall.nth)
            st->clock += stall.ticks;  // the bus stays quiet meanwhile
    }
}

void SimMachine::bus_out(uint16_t port, uint8_t value)
{
    if (!config.host_stalls.empty())
        host_stall(port, value);
    if (observer != nullptr)
        observer->bus_access();
    if (watch != nullptr)
        watch();
    uint64_t now = ++st->clock;
    ++st->port_accesses;
    if (trace_fd >= 0)
        trace_access(*this, "out", port, value);
    for (auto &d : devices)
        if (d->claims(port)) {
            d->out(port, value, now);
            return;
        }
}

void SimMachine::trace_line(const std::string &line) { trace_line(line.data(), line.size()); }

void SimMachine::trace_line(const char *line, size_t length)
{
    if (trace_fd < 0)
        return;
    TraceState &t = st->trace;
    // A line longer than the trace keeps is cut (none of the machine's is).
    if (length > SIM_TRACE_LINE_MAX / 2)
        length = SIM_TRACE_LINE_MAX / 2;
    // A delay read joins the access before it, so that a poll (status read
    // plus delay) is one line and a whole wait folds into one line.
    static const char DELAY[] = "in 80 ";
    static const char JOINED[] = " + ";
    if (t.building_len > 0 && !t.building_joined && length >= sizeof DELAY - 1 &&
        std::memcmp(line, DELAY, sizeof DELAY - 1) == 0) {
        std::memcpy(t.building + t.building_len, JOINED, sizeof JOINED - 1);
        t.building_len += sizeof JOINED - 1;
        std::memcpy(t.building + t.building_len, line, length);
        t.building_len += uint32_t(length);
        t.building_joined = true;
        return;
    }
    trace_commit();
    std::memcpy(t.building, line, length);
    t.building_len = uint32_t(length);
    t.building_joined = false;
}

void SimMachine::trace_commit()
{
    TraceState &t = st->trace;
    if (t.building_len == 0)
        return;
    if (t.building_len == t.pending_len && std::memcmp(t.building, t.pending, t.building_len) == 0) {
        ++t.repeats;
    } else {
        trace_write_pending();
        std::memcpy(t.pending, t.building, t.building_len);
        t.pending_len = t.building_len;
        t.repeats = 1;
    }
    t.building_len = 0;
    t.building_joined = false;
}

void SimMachine::trace_put(const char *text, size_t length)
{
    TraceState &t = st->trace;
    std::memcpy(t.out + t.out_len, text, length);
    t.out_len += uint32_t(length);
}

void SimMachine::trace_write_pending()
{
    TraceState &t = st->trace;
    if (t.repeats >= 1) {
        // Room for the line, its count and its end; what a full buffer held
        // goes to the file first (a write that fails loses the trace's
        // lines, not the run).
        if (t.out_len + t.pending_len + 32 > sizeof t.out) {
            (void)!write(trace_fd, t.out, t.out_len);
            t.out_len = 0;
        }
        trace_put(t.pending, t.pending_len);
        if (t.repeats > 1) {
            char count[32];
            trace_put(count, size_t(std::snprintf(count, sizeof count, " (x%llu)", (unsigned long long)t.repeats)));
        }
        t.out[t.out_len++] = '\n';
    }
    t.pending_len = 0;
    t.repeats = 0;
}

void SimMachine::trace_flush()
{
    if (trace_fd < 0)
        return;
    trace_commit();
    trace_write_pending();
    TraceState &t = st->trace;
    // A run a signal ends must leave its trace whole too.
    (void)!write(trace_fd, t.out, t.out_len);
    t.out_len = 0;
}

namespace {

bool trace_fd_owned = false;  // opened by the power-on, closed by the next

// What every power-on or attach starts from: nothing of an earlier run of
// this process left but the state it is given.
void forget_run(SimMachine &m, const SimConfig &config)
{
    if (sim_program_end != nullptr)
        sim_program_end();
    if (m.trace_fd >= 0) {
        m.trace_flush();
        if (trace_fd_owned)
            close(m.trace_fd);
        m.trace_fd = -1;
        trace_fd_owned = false;
    }
    m.config = config;
    m.console = ConsoleModel();
    m.key_pos = 0;
    m.bios_keys.clear();
    m.key_taken = nullptr;
    m.pre_clear_text.clear();
    m.interrupts_enabled = true;
    m.interrupt_flag = nullptr;
    m.devices.clear();
    m.pci_bios = nullptr;
    m.keys_ran_out = false;
    m.bios_calls.clear();
    m.machine_error.clear();
}

}  // namespace

void sim_power_on(const SimConfig &config, MachineState *state)
{
    SimMachine &m = sim();
    forget_run(m, config);
    m.st = state != nullptr ? state : m.own_state.get();
    new (m.st) MachineState();  // in place: a quarter of a megabyte, no temporary
    m.devices.push_back(tq3370_make(config.tq3370, &m.st->tq3370));
    for (const SimTimedKey &k : config.timed_keys)
        tq3370()->key_pressed(k.key, k.at, k.hold);
    sim_install_chipset(m);
    if (!config.trace_file.empty()) {
        m.trace_fd = open(config.trace_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        trace_fd_owned = m.trace_fd >= 0;
    }
}

void sim_reset(const SimConfig &config) { sim_power_on(config, nullptr); }

void sim_attach(const SimConfig &config, MachineState *state, int trace_fd)
{
    SimMachine &m = sim();
    forget_run(m, config);
    m.st = state;
    m.devices.push_back(std::make_shared<Tq3370>(config.tq3370, state->tq3370, Tq3370::Attach{}));
    sim_install_chipset(m, true);
    m.trace_fd = trace_fd;
    if (trace_fd < 0 && !config.trace_file.empty()) {
        // A run of its own on a machine that an earlier one left: its own
        // trace, from the first line.
        state->trace = TraceState();
        m.trace_fd = open(config.trace_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        trace_fd_owned = m.trace_fd >= 0;
    }
}

std::string sim_path(const std::string &name)
{
    const std::string &dir = sim().config.dir;
    if (dir.empty() || name.empty() || name[0] == '/')
        return name;
    return dir + "/" + name;
}

void sim_run_ended()
{
    SimMachine &m = sim();
    // The controller's flash outlives the run, also one that failed.
    if (Tq3370 *model = tq3370())
        model->save_flash(m.machine_error);
    m.trace_flush();
}

bool sim_bios_key(uint8_t *key)
{
    SimMachine &m = sim();
    if (Tq3370 *model = tq3370())
        model->catch_up(m.st->clock);
    if (m.bios_keys.empty())
        return false;
    *key = m.bios_keys.front();
    return true;
}

bool sim_next_key(uint8_t *key)
{
    SimMachine &m = sim();
    if (sim_bios_key(key)) {
        m.bios_keys.pop_front();  // its codes were sent as it was typed
        return true;
    }
    uint8_t own;
    if (m.observer != nullptr && m.observer->key(&own)) {
        *key = typed(own);
        return true;
    }
    if (m.key_pos >= m.config.keys.size()) {
        std::fprintf(stderr, "kelvaros-sim: no key left for the tool to read\n");
        m.keys_ran_out = true;
        return false;
    }
    *key = typed(uint8_t(m.config.keys[m.key_pos++]));
    return true;
}
