// The option values that configure the simulated TQ3370.
#include "tq3370_config.h"

#include <cstdio>
#include <cstdlib>

#include "../../maps/ports.h"
#include "machine_state.h"
#include "sim_machine.h"

namespace {

// Hexadecimal with or without 0x, at most max.
bool parse_hex(const std::string &text, uint32_t max, uint32_t &value)
{
    size_t i = text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "0X") == 0 ? 2 : 0;
    if (i == text.size())
        return false;
    value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = uint32_t(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = uint32_t(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = uint32_t(c - 'A' + 10);
        else
            return false;
        value = value * 16 + digit;
        if (value > max)
            return false;
    }
    return true;
}

bool parse_decimal(const std::string &text, uint32_t min, uint32_t max, uint32_t &value)
{
    if (text.empty() || text.size() > 10)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + uint64_t(c - '0');
    }
    if (v < min || v > max)
        return false;
    value = uint32_t(v);
    return true;
}

// "A:B" into its two halves.
bool split(const std::string &text, char at, std::string &left, std::string &right)
{
    size_t pos = text.find(at);
    if (pos == std::string::npos)
        return false;
    left = text.substr(0, pos);
    right = text.substr(pos + 1);
    return true;
}

// ---------------------------------------------------------------------------
// Faults
// ---------------------------------------------------------------------------

typedef bool (*FaultParser)(const std::string &value, SimConfig &config);

bool fault_kbc_dead(const std::string &, SimConfig &c)
{
    c.tq3370.faults.kbc_dead = true;
    return true;
}

bool fault_kbc_silent(const std::string &v, SimConfig &c)
{
    uint32_t command;
    if (!parse_hex(v, 0xFF, command))
        return false;
    c.tq3370.faults.kbc_silent.push_back(uint8_t(command));
    return true;
}

bool fault_burner_refuse(const std::string &, SimConfig &c)
{
    c.tq3370.faults.burner_refuse = true;
    return true;
}

bool fault_stall(const std::string &v, SimConfig &c)
{
    const uint8_t STALLABLE[] = {BURNER_READ, BURNER_PROGRAM, BURNER_ERASE, BURNER_SET_ADDR,
                                 KBC_CMD_LOAD_BURNER};
    std::string cmd, nth;
    uint32_t command, n;
    if (!split(v, ':', cmd, nth) || !parse_hex(cmd, 0xFF, command) ||
        !parse_decimal(nth, 1, UINT32_MAX, n))
        return false;
    for (uint8_t s : STALLABLE)
        if (s == command) {
            c.tq3370.faults.stalls.push_back(Tq3370Stall{s, n});
            return true;
        }
    return false;
}

bool fault_stuck(const std::string &v, SimConfig &c)
{
    std::string addr, val;
    uint32_t address, value;
    if (!split(v, ':', addr, val) || !parse_hex(addr, 0xFFFF, address) ||
        !parse_hex(val, 0xFF, value))
        return false;
    c.tq3370.faults.stuck.push_back(Tq3370CellFault{uint16_t(address), value});
    return true;
}

bool fault_weak(const std::string &v, SimConfig &c)
{
    std::string addr, count;
    uint32_t address, n;
    if (!split(v, ':', addr, count) || !parse_hex(addr, 0xFFFF, address) ||
        !parse_decimal(count, 1, UINT32_MAX, n))
        return false;
    c.tq3370.faults.weak.push_back(Tq3370CellFault{uint16_t(address), n});
    return true;
}

// The chipset's, not the controller's: SMM re-arms the USB legacy traps.
bool fault_usb_trap_stays(const std::string &, SimConfig &c)
{
    c.usb_trap_stays = true;
    return true;
}

// The host's, not the controller's: its operating system preempts it for a
// while just before its N-th byte at a point.
bool fault_host_stall(const std::string &v, SimConfig &c)
{
    const uint8_t POINTS[] = {BURNER_READ, BURNER_PROGRAM, BURNER_ERASE, BURNER_SET_ADDR,
                              KBC_CMD_LOAD_BURNER};
    std::string cmd, rest, nth, us;
    uint32_t point, n, ticks;
    if (!split(v, ':', cmd, rest) || !split(rest, ':', nth, us) || !parse_hex(cmd, 0xFF, point) ||
        !parse_decimal(nth, 1, UINT32_MAX, n) || !parse_decimal(us, 1, UINT32_MAX, ticks))
        return false;
    for (uint8_t p : POINTS)
        if (p == point) {
            c.host_stalls.push_back(SimHostStall{p, n, ticks});
            return true;
        }
    return false;
}

struct FaultRow {
    const char *name;
    const char *value_form;  // null: the fault takes no value
    const char *value_help;
    FaultParser parse;
};

const FaultRow FAULTS[] = {
    {"kbc-dead", nullptr, "takes no value", fault_kbc_dead},
    {"kbc-silent", "CMD", "CMD is a hexadecimal command byte", fault_kbc_silent},
    {"burner-refuse", nullptr, "takes no value", fault_burner_refuse},
    {"stall", "CMD:N", "CMD is a0, a1, a2, a4 or b4, N a decimal count from 1", fault_stall},
    {"stuck", "ADDR:VALUE", "ADDR is 0 to ffff, VALUE 0 to ff, both hexadecimal", fault_stuck},
    {"weak", "ADDR:N", "ADDR is 0 to ffff (hexadecimal), N a decimal count from 1", fault_weak},
    {"usb-trap-stays", nullptr, "takes no value", fault_usb_trap_stays},
    {"host-stall", "CMD:N:US", "CMD is a0, a1, a2, a4 or b4, N and US decimal counts from 1",
     fault_host_stall},
};

// ---------------------------------------------------------------------------
// Timing
// ---------------------------------------------------------------------------

struct TimingRow {
    const char *name;
    uint32_t Tq3370Timing::*field;
    uint32_t min;  // the loader needs some quiet to see a stream end
};

const TimingRow TIMINGS[] = {
    {"kbc-take", &Tq3370Timing::kbc_take, 0},   {"kbc-reply", &Tq3370Timing::kbc_reply, 0},
    {"ec-take", &Tq3370Timing::ec_take, 0},     {"ec-reply", &Tq3370Timing::ec_reply, 0},
    {"program", &Tq3370Timing::program, 0},     {"erase", &Tq3370Timing::erase, 0},
    {"loader-idle", &Tq3370Timing::loader_idle, 1}, {"restart", &Tq3370Timing::restart, 0},
    {"key-codes", &Tq3370Timing::key_codes, 0},
};

}  // namespace

bool tq3370_parse_version(const std::string &text, Tq3370Config &config, std::string &error)
{
    error = "--ec-version takes MAJOR.MINOR:B1,B2,B3 (decimal revision, hexadecimal bytes), not " +
            text;
    std::string revision, bytes, major, minor, rest, b1, b2, b3;
    uint32_t ma, mi, v1, v2, v3;
    if (!split(text, ':', revision, bytes) || !split(revision, '.', major, minor) ||
        !split(bytes, ',', b1, rest) || !split(rest, ',', b2, b3))
        return false;
    if (!parse_decimal(major, 0, 255, ma) || !parse_decimal(minor, 0, 255, mi) ||
        !parse_hex(b1, 0xFF, v1) || !parse_hex(b2, 0xFF, v2) || !parse_hex(b3, 0xFF, v3))
        return false;
    config.version = Tq3370Version{uint8_t(ma), uint8_t(mi), {uint8_t(v1), uint8_t(v2), uint8_t(v3)}};
    error.clear();
    return true;
}

bool sim_parse_fault(const std::string &text, SimConfig &config, std::string &error)
{
    std::string name = text, value;
    bool has_value = split(text, '=', name, value);
    for (const FaultRow &row : FAULTS) {
        if (name != row.name)
            continue;
        if ((row.value_form != nullptr) != has_value || !row.parse(value, config)) {
            error = "--fault " + text + ": " + row.name + " " + row.value_help;
            return false;
        }
        // The machine keeps a counter for each of these in its state.
        const Tq3370Faults &f = config.tq3370.faults;
        if (f.stalls.size() > SIM_FAULTS_MAX || f.stuck.size() > SIM_FAULTS_MAX ||
            f.weak.size() > SIM_FAULTS_MAX || config.host_stalls.size() > SIM_FAULTS_MAX) {
            error = "--fault " + text + ": more than " + std::to_string(SIM_FAULTS_MAX) + " " + row.name +
                    " faults";
            return false;
        }
        return true;
    }
    error = "--fault " + text + ": unknown fault";
    return false;
}

bool tq3370_parse_timing(const std::string &text, Tq3370Config &config, std::string &error)
{
    std::string name, value;
    if (split(text, '=', name, value))
        for (const TimingRow &row : TIMINGS) {
            uint32_t ticks;
            if (name != row.name)
                continue;
            if (!parse_decimal(value, row.min, UINT32_MAX, ticks))
                break;
            config.timing.*row.field = ticks;
            return true;
        }
    error = "--timing takes NAME=TICKS with NAME one of " + tq3370_timing_names() + ", not " + text;
    return false;
}

std::vector<std::string> sim_fault_list()
{
    std::vector<std::string> names;
    for (const FaultRow &row : FAULTS)
        names.push_back(row.name);
    return names;
}

std::string sim_fault_forms()
{
    std::string forms;
    for (const FaultRow &row : FAULTS) {
        forms += std::string(forms.empty() ? "" : ", ") + row.name;
        if (row.value_form != nullptr)
            forms += std::string("=") + row.value_form;
    }
    return forms;
}

std::string tq3370_timing_names()
{
    std::string names;
    for (const TimingRow &row : TIMINGS)
        names += std::string(names.empty() ? "" : ", ") + row.name;
    return names;
}

// ---------------------------------------------------------------------------
// The configuration as text, for another process's devices over the same
// machine
// ---------------------------------------------------------------------------

std::string sim_config_text(const SimConfig &config)
{
    const Tq3370Config &t = config.tq3370;
    const Tq3370Faults &f = t.faults;
    char line[128];
    std::string text = "chipset " + config.chipset + "\n";
    for (const TimingRow &row : TIMINGS) {
        std::snprintf(line, sizeof line, "timing %s %u\n", row.name, unsigned(t.timing.*row.field));
        text += line;
    }
    std::snprintf(line, sizeof line, "version %u %u %u %u %u\ncommand-byte %u\n", t.version.major,
                  t.version.minor, t.version.bytes[0], t.version.bytes[1], t.version.bytes[2],
                  t.command_byte);
    text += line;
    if (f.kbc_dead)
        text += "kbc-dead\n";
    if (f.burner_refuse)
        text += "burner-refuse\n";
    if (config.usb_trap_stays)
        text += "usb-trap-stays\n";
    for (uint8_t c : f.kbc_silent)
        text += "kbc-silent " + std::to_string(c) + "\n";
    for (const Tq3370Stall &s : f.stalls)
        text += "stall " + std::to_string(s.command) + " " + std::to_string(s.nth) + "\n";
    for (const Tq3370CellFault &c : f.stuck)
        text += "stuck " + std::to_string(c.address) + " " + std::to_string(c.value) + "\n";
    for (const Tq3370CellFault &c : f.weak)
        text += "weak " + std::to_string(c.address) + " " + std::to_string(c.value) + "\n";
    for (const SimHostStall &h : config.host_stalls)
        text += "host-stall " + std::to_string(h.point) + " " + std::to_string(h.nth) + " " +
                std::to_string(h.ticks) + "\n";
    return text;
}

namespace {

// A fault's line of sim_config_text.
bool fault_line(const std::string &line, SimConfig &c)
{
    Tq3370Faults &f = c.tq3370.faults;
    unsigned long long a = 0, b = 0, d = 0;
    const char *text = line.c_str();
    if (line == "kbc-dead")
        f.kbc_dead = true;
    else if (line == "burner-refuse")
        f.burner_refuse = true;
    else if (line == "usb-trap-stays")
        c.usb_trap_stays = true;
    else if (std::sscanf(text, "kbc-silent %llu", &a) == 1)
        f.kbc_silent.push_back(uint8_t(a));
    else if (std::sscanf(text, "stall %llu %llu", &a, &b) == 2)
        f.stalls.push_back(Tq3370Stall{uint8_t(a), uint32_t(b)});
    else if (std::sscanf(text, "stuck %llu %llu", &a, &b) == 2)
        f.stuck.push_back(Tq3370CellFault{uint16_t(a), uint32_t(b)});
    else if (std::sscanf(text, "weak %llu %llu", &a, &b) == 2)
        f.weak.push_back(Tq3370CellFault{uint16_t(a), uint32_t(b)});
    else if (std::sscanf(text, "host-stall %llu %llu %llu", &a, &b, &d) == 3)
        c.host_stalls.push_back(SimHostStall{uint8_t(a), uint32_t(b), d});
    else
        return false;
    return true;
}

// One line of sim_config_text: its first word picks the reader, which
// takes the numbers after it.
bool config_line(const std::string &line, SimConfig &c)
{
    Tq3370Config &t = c.tq3370;
    char name[32];
    unsigned long long a = 0;
    unsigned v[5];
    const char *text = line.c_str();
    if (line.compare(0, 8, "chipset ") == 0) {
        c.chipset = line.substr(8);
        return true;
    }
    if (std::sscanf(text, "timing %31s %llu", name, &a) == 2) {
        for (const TimingRow &row : TIMINGS)
            if (std::string(name) == row.name) {
                t.timing.*row.field = uint32_t(a);
                return true;
            }
        return false;
    }
    if (std::sscanf(text, "version %u %u %u %u %u", &v[0], &v[1], &v[2], &v[3], &v[4]) == 5) {
        t.version = Tq3370Version{uint8_t(v[0]), uint8_t(v[1]), {uint8_t(v[2]), uint8_t(v[3]), uint8_t(v[4])}};
        return true;
    }
    if (std::sscanf(text, "command-byte %llu", &a) == 1) {
        t.command_byte = uint8_t(a);
        return true;
    }
    return fault_line(line, c);
}

}  // namespace

bool sim_config_from_text(const std::string &text, SimConfig &config)
{
    SimConfig c;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos || !config_line(text.substr(at, end - at), c))
            return false;
        at = end + 1;
    }
    config = c;
    return true;
}
