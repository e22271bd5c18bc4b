// Recording, playing back and cutting up the bus traffic of a run.
#include "bus_record.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "maps/ports.h"

namespace {

// ---------------------------------------------------------------------------
// Recording
// ---------------------------------------------------------------------------

// In front of the devices that were on the bus: answers every port the way
// the bus would (first device that claims it, else the floating 0xFF).
class Recorder : public SimPortDevice {
public:
    // The device list comes in by value, so the recorder holds its own shared pointers and the
    // devices live on after bus_record_start replaces the machine's list. The record is held by
    // reference and must outlive the recorder.
    Recorder(BusRecord &record, std::vector<std::shared_ptr<SimPortDevice>> behind)
        : record_(record), behind_(std::move(behind))
    {
    }
    // Claiming every port means accesses that no device behind would answer are recorded too.
    bool claims(uint16_t) const override { return true; }
    uint8_t in(uint16_t port, uint64_t now) override
    {
        uint8_t value = 0xFF;
        for (auto &d : behind_)
            if (d->claims(port)) {
                value = d->in(port, now);
                break;
            }
        // Pushed after the device has answered, since the value is part of the event. The time is
        // cut to 32 bits, so clocks in a record are plain ticks for runs shorter than 2^32 ticks.
        record_.events.push_back(BusEvent{uint32_t(now), port, value, BUS_IN});
        return value;
    }
    void out(uint16_t port, uint8_t value, uint64_t now) override
    {
        // A write is recorded whether or not a device behind claims the port.
        record_.events.push_back(BusEvent{uint32_t(now), port, value, BUS_OUT});
        for (auto &d : behind_)
            if (d->claims(port)) {
                d->out(port, value, now);
                return;
            }
    }

private:
    BusRecord &record_;
    std::vector<std::shared_ptr<SimPortDevice>> behind_;
};

// ---------------------------------------------------------------------------
// Playing back to the tool
// ---------------------------------------------------------------------------

class Player : public SimPortDevice {
public:
    explicit Player(BusReplay &replay) : r_(replay) {}
    bool claims(uint16_t) const override { return true; }
    uint8_t in(uint16_t, uint64_t) override
    {
        // The counter moves on even when the answers have run out. With 100 recorded reads, the
        // 101st gets 0xFF and leaves reads at 101, which bus_replay_check reports.
        size_t i = r_.reads++;
        return i < r_.answers.size() ? r_.answers[i] : 0xFF;
    }
    void out(uint16_t port, uint8_t value, uint64_t) override
    {
        ++r_.writes;
        r_.written_hash = bus_hash_write(r_.written_hash, port, value);
    }

private:
    BusReplay &r_;
};

// Port slots counted apart, in the order of the tables.
const uint16_t COUNTED_PORTS[] = {KBC_DATA, KBC_STATUS, EC_DATA, EC_STATUS, POST_PORT};
// Five listed ports and one slot for the rest make six. A port added to the table gets its own
// slot without further changes here.
const size_t PORT_SLOTS = sizeof COUNTED_PORTS / sizeof *COUNTED_PORTS + 1;

size_t port_slot(uint16_t port)
{
    for (size_t i = 0; i + 1 < PORT_SLOTS; ++i)
        if (COUNTED_PORTS[i] == port)
            return i;
    return PORT_SLOTS - 1;
}

// The clock just before an event: an access counts its own tick, a BIOS
// call none.
uint64_t clock_before(const BusEvent &e) { return e.kind == BUS_PCI_BIOS ? e.clock : e.clock - 1; }

// Counts the events in the half-open range from first to end. The ticks run from just before the
// first event to just before the one at end, so ranges that meet share no tick: accesses at clocks
// 101 and 151 give 150 - 100 = 50.
KindCounts count_kinds(const BusRecord &record, size_t first, size_t end)
{
    // The second index is 0 for reads and 1 for writes. Counting in an array builds the map's
    // names once per kind instead of once per event.
    uint64_t slots[PORT_SLOTS][2] = {};
    KindCounts counts;
    for (size_t i = first; i < end; ++i) {
        const BusEvent &e = record.events[i];
        // The port field of a BIOS call is its index, not a port, so it must not reach port_slot.
        // The time of the call still falls within the ticks.
        if (e.kind == BUS_PCI_BIOS)
            continue;
        ++slots[port_slot(e.port)][e.kind == BUS_OUT ? 1 : 0];
        ++counts.accesses;
    }
    for (size_t s = 0; s < PORT_SLOTS; ++s)
        for (int dir = 0; dir < 2; ++dir) {
            if (slots[s][dir] == 0)
                continue;
            char name[32];
            if (s + 1 < PORT_SLOTS)
                std::snprintf(name, sizeof name, "%s %02x", dir ? "out" : "in", COUNTED_PORTS[s]);
            else
                std::snprintf(name, sizeof name, "%s other", dir ? "out" : "in");
            counts.by_kind[name] = slots[s][dir];
        }
    // An index equal to the number of events has no event to take the clock from, so the end of
    // the run stands in for it.
    uint64_t from = first < record.events.size() ? clock_before(record.events[first]) : record.end_clock;
    uint64_t to = end < record.events.size() ? clock_before(record.events[end]) : record.end_clock;
    // Unsigned subtraction would wrap if end_clock were still 0, so such a range gives 0 ticks.
    counts.ticks = to > from ? to - from : 0;
    return counts;
}

bool is_command(const BusEvent &e) { return e.kind == BUS_OUT && e.port == EC_STATUS; }

// Expects p.first and p.end to be set and data_commands to hold event indexes in rising order.
// With fewer than two commands there is no interval to measure, and the per-byte figures and
// steady counts keep their zeros.
void finish_pass(const BusRecord &record, PassStats &p, const std::vector<size_t> &data_commands)
{
    p.counts = count_kinds(record, p.first, p.end);
    p.commands = data_commands.size();
    if (data_commands.size() < 2)
        return;
    uint64_t sum = 0;
    // Starts at the largest value so that the first interval replaces it; set after the early
    // return, so a pass without intervals shows 0.
    p.per_byte_min = UINT64_MAX;
    for (size_t i = 1; i < data_commands.size(); ++i) {
        // Commands at clocks 10, 20 and 32 give intervals of 10 and 12: least 10, most 12, mean 22
        // / 2 = 11.
        uint64_t ticks = record.events[data_commands[i]].clock - record.events[data_commands[i - 1]].clock;
        sum += ticks;
        p.per_byte_min = std::min(p.per_byte_min, ticks);
        p.per_byte_max = std::max(p.per_byte_max, ticks);
    }
    p.per_byte_mean = double(sum) / double(data_commands.size() - 1);
    // The last data command is left out of the range, so n commands give the accesses of n - 1
    // complete bytes, matching the divisor of the mean.
    p.steady = count_kinds(record, data_commands.front(), data_commands.back());
}

// The first status read at or after due ticks from the host's own access:
// status reads fall on the odd ticks after it, the delay reads between them.
uint64_t first_ready_poll(uint64_t due) { return due <= 1 ? 1 : (due % 2 == 1 ? due : due + 1); }

}  // namespace

void bus_record_start(BusRecord &record)
{
    SimMachine &m = sim();
    record = BusRecord();
    // Room for 4,194,304 events up front, so that a run below that size never stops to move the
    // array.
    record.events.reserve(1u << 22);
    auto recorder = std::make_shared<Recorder>(record, m.devices);
    m.devices.assign(1, recorder);
    if (m.pci_bios) {
        // The old handler is copied before the member is overwritten; a wrapper that called
        // m.pci_bios would call itself.
        std::function<void(BiosRegs *)> bios = m.pci_bios;
        m.pci_bios = [&record, bios](BiosRegs *regs) {
            // The event takes the size of bios_in as its index, so it must be pushed before the
            // registers are: the first call gets 0.
            record.events.push_back(
                BusEvent{uint32_t(sim().st->clock), uint16_t(record.bios_in.size()), 0, BUS_PCI_BIOS});
            // The handler changes the registers in place, so the request is saved before the call
            // and the reply after it.
            record.bios_in.push_back(*regs);
            bios(regs);
            record.bios_out.push_back(*regs);
        };
    }
}

// Pulls the read values out once, so that playback needs no search through the events. The
// recording is held by reference and must outlive the replay.
BusReplay::BusReplay(const BusRecord &r) : record(r)
{
    for (const BusEvent &e : record.events)
        if (e.kind == BUS_IN)
            answers.push_back(e.value);
}

void bus_replay_start(BusReplay &replay)
{
    SimMachine &m = sim();
    // Resetting the counters and the hash lets one BusReplay be played many times; the answers
    // stay as they were built.
    replay.reads = replay.writes = replay.bios_calls = 0;
    replay.written_hash = BUS_HASH_START;
    m.devices.assign(1, std::make_shared<Player>(replay));
    BusReplay *r = &replay;
    m.pci_bios = [r](BiosRegs *regs) {
        // Calls beyond the recorded ones return with carry set, the BIOS sign of failure, and
        // still count, so the check sees the surplus.
        size_t i = r->bios_calls++;
        if (i < r->record.bios_out.size())
            *regs = r->record.bios_out[i];
        else
            regs->carry = 1;
    };
}

// Works out the expected writes from the recording and returns the first difference found: counts,
// then bytes, then time. It reads the machine's clock, so call it before the machine is reset or
// run again.
std::string bus_replay_check(const BusReplay &replay)
{
    size_t writes = 0;
    uint64_t hash = BUS_HASH_START;
    for (const BusEvent &e : replay.record.events)
        if (e.kind == BUS_OUT) {
            ++writes;
            hash = bus_hash_write(hash, e.port, e.value);
        }
    char text[160];
    if (replay.reads != replay.answers.size() || replay.writes != writes ||
        replay.bios_calls != replay.record.bios_in.size()) {
        std::snprintf(text, sizeof text, "%zu reads, %zu writes, %zu PCI BIOS calls; recorded %zu, %zu, %zu",
                      replay.reads, replay.writes, replay.bios_calls, replay.answers.size(), writes,
                      replay.record.bios_in.size());
        return text;
    }
    if (replay.written_hash != hash)
        return "other bytes written than recorded";
    // The same accesses with other delays between them pass the tests above and are caught here.
    if (sim().st->clock != replay.record.end_clock) {
        std::snprintf(text, sizeof text, "ended at tick %llu, recorded %llu",
                      (unsigned long long)sim().st->clock, (unsigned long long)replay.record.end_clock);
        return text;
    }
    return "";
}

uint64_t bus_replay_to_model(const BusRecord &record)
{
    SimMachine &m = sim();
    uint64_t differing = 0;
    for (const BusEvent &e : record.events) {
        switch (e.kind) {
        case BUS_IN:
            // Setting the clock also brings back the delays between accesses, which are not
            // events: for an access recorded at 500 the clock is put to 499.
            m.st->clock = e.clock - 1;  // the bus counts the access itself
            if (m.bus_in(e.port) != e.value)
                ++differing;
            break;
        case BUS_OUT:
            m.st->clock = e.clock - 1;
            m.bus_out(e.port, e.value);
            break;
        case BUS_PCI_BIOS: {
            // A copy, because the handler writes its reply into it. The reply is not compared, so
            // only reads count as differing.
            BiosRegs regs = record.bios_in[e.port];
            m.st->clock = e.clock;
            if (m.pci_bios)
                m.pci_bios(&regs);
            break;
        }
        }
    }
    m.st->clock = record.end_clock;
    return differing;
}

// Walks the commands once and closes the open pass at each erase, set-address or finish command.
// That command becomes the first event of the next pass, so the passes cover the whole record
// without gap or overlap.
std::vector<PassStats> bus_passes(const BusRecord &record)
{
    std::vector<PassStats> passes;
    PassStats current;
    current.name = "set-up and download";
    std::vector<size_t> data_commands;
    std::string last_named;  // the last pass that began with set-address
    auto close = [&](size_t at) {
        // The end has to be set before finish_pass, which counts up to it.
        current.end = at;
        finish_pass(record, current, data_commands);
        passes.push_back(current);
        current = PassStats();
        current.first = at;
        data_commands.clear();
    };
    for (size_t i = 0; i < record.events.size(); ++i) {
        const BusEvent &e = record.events[i];
        if (!is_command(e))
            continue;
        switch (e.value) {
        case BURNER_ERASE:
            close(i);
            current.name = "erase";
            break;
        case BURNER_SET_ADDR:
            close(i);
            current.name = "";  // named by its first data command
            break;
        case BURNER_FINISH:
            close(i);
            current.name = "closing";
            break;
        case BURNER_READ:
        case BURNER_PROGRAM:
            // Only the first data command names the pass. Erase, set-address and read give "blank
            // check"; set-address and program give "program"; the next set-address and read give
            // "verify", because last_named is then "program".
            if (current.name.empty()) {
                current.name = e.value == BURNER_PROGRAM ? "program"
                               : last_named == "program" ? "verify"
                                                         : "blank check";
                last_named = current.name;
            }
            data_commands.push_back(i);
            break;
        default:
            break;
        }
    }
    // A set-address command with no data command after it still has an empty name when the record
    // ends.
    if (current.name.empty())
        current.name = "set address";
    close(record.events.size());
    return passes;
}

// With ec_take 3 and program 20, the polls succeed at ticks 3 and 23, so a byte costs 3 + 1 + 23 +
// 1 = 28 accesses. An even wait is rounded up: 4 would be seen at 5.
uint64_t minimum_accesses_per_program(const Tq3370Timing &t)
{
    // The command byte, the input-empty wait until the burner took it, the
    // value, then the wait until it is taken and programmed; the next
    // command is written on the tick after that wait's last poll.
    return first_ready_poll(t.ec_take) + 1 + first_ready_poll(uint64_t(t.ec_take) + t.program) + 1;
}

// With ec_take 3 and ec_reply 4, the reply is due at tick 7, an odd one, so a byte costs 7 + 1 + 1
// + 1 = 10 accesses.
uint64_t minimum_accesses_per_read(const Tq3370Timing &t)
{
    // The command byte, the output-full wait until the reply is in 0x62,
    // the read of it, and the next command's input-empty poll, which finds
    // the command long taken.
    return first_ready_poll(uint64_t(t.ec_take) + t.ec_reply) + 1 + 1 + 1;
}

// Unlike the keys of count_kinds, a port outside the table is shown by its own number here, not as
// "other".
std::string bus_kind_name(const BusEvent &e)
{
    char name[32];
    if (e.kind == BUS_PCI_BIOS)
        return "pci bios";
    std::snprintf(name, sizeof name, "%s %02x", e.kind == BUS_OUT ? "out" : "in", e.port);
    return name;
}
