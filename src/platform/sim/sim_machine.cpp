// The simulated PC: bus dispatch, power-on and one run of the tool.
#include "sim_machine.h"

#include <cstdio>

SimMachine &sim()
{
    static SimMachine machine;
    return machine;
}

uint8_t SimMachine::bus_in(uint16_t port)
{
    ++clock;
    ++port_accesses;
    for (auto &d : devices)
        if (d->claims(port))
            return d->in(port);
    return 0xFF;  // nothing answers: the ISA bus floats high
}

void SimMachine::bus_out(uint16_t port, uint8_t value)
{
    ++clock;
    ++port_accesses;
    for (auto &d : devices)
        if (d->claims(port)) {
            d->out(port, value);
            return;
        }
}

void sim_reset(const SimConfig &config)
{
    SimMachine &m = sim();
    sim_end_process();
    m.config = config;
    m.console = ConsoleModel();
    m.key_pos = 0;
    m.stdout_text.clear();
    m.pre_clear_text.clear();
    m.clock = 0;
    m.port_accesses = 0;
    m.interrupts_enabled = true;
    m.devices.clear();
    m.pci_bios = nullptr;
    m.keys_ran_out = false;
    m.bios_calls.clear();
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
    if (jumped == 0)
        status = kelvaros_main(int(args.size()), argv.data()) & 0xFF;
    else
        status = jumped & 0xFF;  // process_exit sets bit 8 so that status 0 can jump too

    sim_end_process();
    return status;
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
