// The simulated PC: bus dispatch, power-on and one run of the tool.
#include "sim_machine.h"

#include <cstdio>
#include <cstring>

#include "../../hostif/ports.h"
#include "../common/cause.h"
#include "tq3370.h"
#include "chipset_model.h"

SimMachine sim_machine;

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
    sim_end_process();
    if (m.trace != nullptr) {
        m.trace_flush();
        std::fclose(m.trace);
        m.trace = nullptr;
    }
    m.config = config;
    m.console = ConsoleModel();
    m.key_pos = 0;
    m.bios_keys.clear();
    m.stdout_text.clear();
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
    m.files_left_open = 0;
    m.bios_calls.clear();
    m.machine_error.clear();
    m.cause_line.clear();
    (void)cause_take_line();  // a cause left by an earlier run in this process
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

int sim_run(const std::vector<std::string> &args)
{
    SimMachine &m = sim();
    std::vector<std::string> copies(args);
    std::vector<char *> argv;
    for (auto &a : copies)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    int status;
    int jumped = setjmp(m.exit_point);
    if (jumped == 0) {
        status = kelvaros_main(int(args.size()), argv.data()) & 0xFF;
        m.files_left_open = m.files.size();
    } else
        status = jumped & 0xFF;  // process_exit sets bit 8 so that status 0 can jump too
    m.cause_line = cause_take_line();

    sim_finish_run();
    return status;
}

void sim_finish_run()
{
    SimMachine &m = sim();
    sim_end_process();
    // The controller's flash outlives the run, also one that failed.
    if (Tq3370 *model = tq3370())
        model->save_flash(m.machine_error);
    m.trace_flush();
}

int sim_call(const std::function<void()> &body)
{
    SimMachine &m = sim();
    int jumped = setjmp(m.exit_point);
    if (jumped != 0)
        return jumped & 0xFF;
    body();
    return -1;
}
