// The simulated machine: bus dispatch, the trace, the operator's keys and
// power-on.
#include "sim_machine.h"

#include <cstdio>
#include <cstring>

#include "../../maps/ports.h"
#include "chipset_model.h"
#include "tq3370.h"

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
        model->key_typed(key, m.clock,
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
    ++clock;
    ++port_accesses;
    uint8_t value = 0xFF;  // nothing answers: the ISA bus floats high
    for (auto &d : devices)
        if (d->claims(port)) {
            value = d->in(port, clock);
            break;
        }
    if (trace != nullptr)
        trace_access(*this, "in", port, value);
    return value;
}

void SimMachine::host_stall(uint16_t port, uint8_t value)
{
    uint8_t point = 0;
    if (port == KBC_STATUS)
        download_stream = value == KBC_CMD_LOAD_BURNER;
    else if (port == KBC_DATA && download_stream)
        point = KBC_CMD_LOAD_BURNER;
    else if (port == EC_STATUS)
        point = value;
    if (point == 0)
        return;
    for (size_t i = 0; i < config.host_stalls.size(); ++i) {
        const SimHostStall &stall = config.host_stalls[i];
        if (stall.point == point && ++host_stall_seen[i] == stall.nth)
            clock += stall.ticks;  // the bus stays quiet meanwhile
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
    ++clock;
    ++port_accesses;
    if (trace != nullptr)
        trace_access(*this, "out", port, value);
    for (auto &d : devices)
        if (d->claims(port)) {
            d->out(port, value, clock);
            return;
        }
}

void SimMachine::trace_line(const std::string &line) { trace_line(line.data(), line.size()); }

void SimMachine::trace_line(const char *line, size_t length)
{
    if (trace == nullptr)
        return;
    // A delay read joins the access before it, so that a poll (status read
    // plus delay) is one line and a whole wait folds into one line.
    static const char DELAY[] = "in 80 ";
    if (length >= sizeof DELAY - 1 && std::memcmp(line, DELAY, sizeof DELAY - 1) == 0 &&
        !trace_building.empty() && trace_building.find(" + in 80") == std::string::npos) {
        trace_building.append(" + ").append(line, length);
        return;
    }
    trace_commit();
    trace_building.assign(line, length);
}

void SimMachine::trace_commit()
{
    if (trace_building.empty())
        return;
    if (trace_building == trace_pending) {
        ++trace_repeats;
    } else {
        trace_write_pending();
        trace_pending.swap(trace_building);  // both keep their buffers: no allocation per line
        trace_repeats = 1;
    }
    trace_building.clear();
}

void SimMachine::trace_write_pending()
{
    // fputs rather than a format: a whole run writes a million such lines.
    if (trace_repeats >= 1) {
        std::fputs(trace_pending.c_str(), trace);
        if (trace_repeats > 1)
            std::fprintf(trace, " (x%llu)", (unsigned long long)trace_repeats);
        std::fputc('\n', trace);
    }
    trace_pending.clear();
    trace_repeats = 0;
}

void SimMachine::trace_flush()
{
    if (trace == nullptr)
        return;
    trace_commit();
    trace_write_pending();
    std::fflush(trace);  // a run a signal ends must leave its trace whole too
}

void sim_reset(const SimConfig &config)
{
    SimMachine &m = sim();
    if (sim_program_end != nullptr)
        sim_program_end();
    if (m.trace != nullptr) {
        m.trace_flush();
        std::fclose(m.trace);
        m.trace = nullptr;
    }
    m.config = config;
    m.console = ConsoleModel();
    m.key_pos = 0;
    m.bios_keys.clear();
    m.pre_clear_text.clear();
    m.clock = 0;
    m.port_accesses = 0;
    m.download_stream = false;
    m.host_stall_seen.assign(config.host_stalls.size(), 0);  // sized once, not per byte
    m.interrupts_enabled = true;
    m.interrupt_flag = nullptr;
    m.devices.clear();
    m.devices.push_back(tq3370_make(config.tq3370));
    for (const SimTimedKey &k : config.timed_keys)
        tq3370()->key_pressed(k.key, k.at, k.hold);
    m.pci_bios = nullptr;
    m.keys_ran_out = false;
    m.bios_calls.clear();
    m.machine_error.clear();
    sim_install_chipset(m);
    if (!config.trace_file.empty())
        m.trace = std::fopen(config.trace_file.c_str(), "w");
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
        model->catch_up(m.clock);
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
