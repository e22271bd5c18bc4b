// The simulated TQ3370: port handlers, its time, the firmware's commands,
// the loader behind 0xB4 and the burner's commands over the NOR flash.
#include "tq3370.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "../common/image_files.h"

namespace {

const uint64_t NEVER = UINT64_MAX;
const uint8_t QUEUE_SIZE = sizeof(Tq3370Link::queue);

// A command of either interface: its parameter bytes, and what it does once
// they have all been taken.
typedef void (*CommandHandler)(Tq3370 &m, const uint8_t *params, uint64_t t);

struct CommandRow {
    uint8_t command;
    uint8_t params;
    CommandHandler run;
};

const CommandRow *find_row(const CommandRow *rows, size_t count, uint8_t command)
{
    for (size_t i = 0; i < count; ++i)
        if (rows[i].command == command)
            return &rows[i];
    return nullptr;
}

std::string hex2(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%02x", unsigned(value));
    return text;
}

// ---------------------------------------------------------------------------
// Keyboard-controller firmware
// ---------------------------------------------------------------------------

void dev_kbc_read_command_byte(Tq3370 &m, const uint8_t *, uint64_t t)
{
    m.reply(m.s.kbc, m.s.command_byte, t);
}

void dev_kbc_write_command_byte(Tq3370 &m, const uint8_t *params, uint64_t)
{
    m.s.command_byte = params[0];
}

// As an i8042 does, through the command byte's keyboard-disable bit.
void dev_kbc_disable_keyboard(Tq3370 &m, const uint8_t *, uint64_t)
{
    m.s.command_byte |= CTR_KBD_DISABLE;
}

void dev_kbc_enable_keyboard(Tq3370 &m, const uint8_t *, uint64_t)
{
    m.s.command_byte &= uint8_t(~CTR_KBD_DISABLE);
}

void dev_kbc_revision(Tq3370 &m, const uint8_t *, uint64_t t)
{
    m.reply(m.s.kbc, m.config.version.major, t);
    m.reply(m.s.kbc, m.config.version.minor, t);
}

void dev_kbc_version(Tq3370 &m, const uint8_t *, uint64_t t)
{
    for (uint8_t b : m.config.version.bytes)
        m.reply(m.s.kbc, b, t);
}

void dev_loader_begin(Tq3370 &m, const uint8_t *, uint64_t t)
{
    Tq3370State &s = m.s;
    s.loading = true;
    s.load_last = t;
    s.load_count = 0;
    s.load_sum = 0;
    s.loaded.clear();
}

const CommandRow KBC_COMMANDS[] = {
    {KBC_CMD_READ_CTR, 0, dev_kbc_read_command_byte},
    {KBC_CMD_WRITE_CTR, 1, dev_kbc_write_command_byte},
    {KBC_CMD_DISABLE_KBD, 0, dev_kbc_disable_keyboard},
    {KBC_CMD_ENABLE_KBD, 0, dev_kbc_enable_keyboard},
    {KBC_CMD_LOAD_BURNER, 0, dev_loader_begin},  // the stream follows as data bytes
    {KBC_CMD_FW_REVISION, 0, dev_kbc_revision},
    {KBC_CMD_FW_VERSION, 0, dev_kbc_version},
};

void dev_loader_byte(Tq3370 &m, uint8_t value, uint64_t t)
{
    Tq3370State &s = m.s;
    ++s.load_count;
    s.load_sum = uint8_t(s.load_sum + value);
    (void)s.loaded.push_back(value);  // the first 64 KB kept
    s.load_last = t;
}

// The stream is over: the code must fit the burner's window and its bytes
// must sum to zero, the checksum byte included.
void dev_loader_end(Tq3370 &m, uint64_t t)
{
    Tq3370State &s = m.s;
    s.loading = false;
    bool fits = s.load_count >= 1 && s.load_count <= BURNER_WINDOW;
    bool accept = fits && s.load_sum == 0 && !m.config.faults.burner_refuse;
    s.load_reply = accept ? KBC_REPLY_ACCEPT : KBC_REPLY_REFUSE;
    m.event("loader: " + std::to_string(s.load_count) + " bytes, sum " + hex2(s.load_sum) +
            (accept ? ", accepted" : ", refused"));
    m.reply(s.kbc, s.load_reply, t);
    if (accept)
        m.start_burner();
}

// ---------------------------------------------------------------------------
// Burner
// ---------------------------------------------------------------------------

void dev_burner_read(Tq3370 &m, const uint8_t *, uint64_t t)
{
    ++m.s.reads;
    m.reply(m.s.ec, m.s.flash[m.s.address++], t);
}

// A cell with a fault flag: stuck cells never change, weak ones ignore their
// first programs.
bool cell_takes_program(Tq3370 &m, uint16_t address)
{
    if (m.s.cell_flags[address] & CELL_STUCK)
        return false;
    const std::vector<Tq3370CellFault> &weak = m.config.faults.weak;
    for (size_t i = 0; i < weak.size(); ++i)
        if (weak[i].address == address && m.s.weak_left[i] > 0) {
            --m.s.weak_left[i];
            return false;
        }
    return true;
}

void dev_burner_program(Tq3370 &m, const uint8_t *params, uint64_t t)
{
    Tq3370State &s = m.s;
    ++s.programs;
    uint16_t address = s.address++;
    // NOR programming only clears bits: without an erase, old zeros stay.
    if (s.cell_flags[address] == 0 || cell_takes_program(m, address))
        s.flash[address] &= params[0];
    s.ec.busy_until = t + m.config.timing.program;
}

void apply_stuck(Tq3370 &m)
{
    for (const Tq3370CellFault &f : m.config.faults.stuck)
        m.s.flash[f.address] = uint8_t(f.value);
}

void dev_burner_erase(Tq3370 &m, const uint8_t *, uint64_t t)
{
    ++m.s.erases;
    std::fill(m.s.flash.begin(), m.s.flash.end(), FLASH_BLANK);
    apply_stuck(m);
    m.s.ec.busy_until = t + m.config.timing.erase;
    m.event("erase");
}

void dev_burner_set_address(Tq3370 &m, const uint8_t *params, uint64_t)
{
    m.s.address = uint16_t(params[0] << 8 | params[1]);
}

// The controller leaves the burner and restarts its firmware, which comes
// up with a fresh command byte.
void dev_burner_finish(Tq3370 &m, const uint8_t *, uint64_t t)
{
    Tq3370State &s = m.s;
    s.mode = Tq3370Mode::finished;
    s.kbc_up_at = t + m.config.timing.restart;
    s.command_byte = m.config.command_byte;
    s.kbc.latch = 0;
    m.event("burner finished");
}

const CommandRow BURNER_COMMANDS[] = {
    {BURNER_READ, 0, dev_burner_read},
    {BURNER_PROGRAM, 1, dev_burner_program},
    {BURNER_ERASE, 0, dev_burner_erase},
    {BURNER_SET_ADDR, 2, dev_burner_set_address},
    {BURNER_FINISH, 0, dev_burner_finish},
};

const CommandRow *find_command(bool kbc, uint8_t command)
{
    return kbc ? find_row(KBC_COMMANDS, sizeof KBC_COMMANDS / sizeof *KBC_COMMANDS, command)
               : find_row(BURNER_COMMANDS, sizeof BURNER_COMMANDS / sizeof *BURNER_COMMANDS, command);
}

}  // namespace

// ---------------------------------------------------------------------------
// Power-on and the bus
// ---------------------------------------------------------------------------

Tq3370::Tq3370(const Tq3370Config &c, Tq3370State *state)
    : config(c), own_(state == nullptr ? new Tq3370State : nullptr), s(state != nullptr ? *state : *own_)
{
    new (&s) Tq3370State();  // in place: the state is too large for a temporary on the stack
    s.kbc.take_ticks = config.timing.kbc_take;
    s.kbc.reply_ticks = config.timing.kbc_reply;
    s.ec.take_ticks = config.timing.ec_take;
    s.ec.reply_ticks = config.timing.ec_reply;
    s.command_byte = config.command_byte;
    s.flash.fill(FLASH_BLANK);
    s.cell_flags.fill(0);
    for (const Tq3370CellFault &f : config.faults.stuck)
        s.cell_flags[f.address] |= CELL_STUCK;
    for (const Tq3370CellFault &f : config.faults.weak) {
        s.cell_flags[f.address] |= CELL_WEAK;
        s.weak_left.push_back(f.value);
    }
    for (size_t i = 0; i < config.faults.stalls.size(); ++i)
        s.stall_seen.push_back(0);
}

Tq3370::Tq3370(const Tq3370Config &c, Tq3370State &state, Attach) : config(c), s(state) {}

bool Tq3370::claims(uint16_t port) const
{
    if (port == EC_DATA || port == EC_STATUS)
        return true;
    return (port == KBC_DATA || port == KBC_STATUS) && !config.faults.kbc_dead;
}

Tq3370Link &Tq3370::link_of(uint16_t port)
{
    return port == s.kbc.data_port || port == s.kbc.status_port ? s.kbc : s.ec;
}

uint8_t Tq3370::in(uint16_t port, uint64_t now)
{
    ++s.accesses;
    advance(now);
    bios_interrupt();
    Tq3370Link &link = link_of(port);
    if (port == link.status_port)
        return status_of(link, now);
    return read_data(link, now);
}

void Tq3370::out(uint16_t port, uint8_t value, uint64_t now)
{
    ++s.accesses;
    advance(now);
    bios_interrupt();
    Tq3370Link &link = link_of(port);
    write(link, port == link.status_port, value, now);
}

// ---------------------------------------------------------------------------
// Status and the two buffers
// ---------------------------------------------------------------------------

bool Tq3370::input_busy(const Tq3370Link &link, uint64_t now) const
{
    return link.input_full || now < link.busy_until;
}

uint8_t Tq3370::status_of(const Tq3370Link &link, uint64_t now) const
{
    uint8_t status = 0;
    if (link.output_full)
        status |= STATUS_OBF;
    if (input_busy(link, now))
        status |= STATUS_IBF;
    if (link.last_was_command)
        status |= STATUS_COMMAND;
    if (link.keyboard) {
        status |= STATUS_UNLOCKED;
        if (s.command_byte & CTR_SYS_FLAG)
            status |= STATUS_SYS;
    }
    return status;
}

uint8_t Tq3370::read_data(Tq3370Link &link, uint64_t now)
{
    if (!link.output_full) {
        violation(false, link.data_port, link.output);
        return link.output;
    }
    link.output_full = false;
    if (link.queue_len > 0)
        link.output_at = now + link.reply_ticks;
    if (link.queue_len > 0 || (link.keyboard && !s.keyboard.empty()))
        schedule();  // the next reply, or a scan code that waited for the register
    return link.output;
}

void Tq3370::write(Tq3370Link &link, bool is_command, uint8_t value, uint64_t now)
{
    if (input_busy(link, now)) {
        violation(true, is_command ? link.status_port : link.data_port, value);
        return;
    }
    // The firmware restarting after the burner reads nothing from its
    // input: what the host writes then is gone.
    if (link.keyboard && s.mode == Tq3370Mode::finished && now < s.kbc_up_at) {
        ++s.lost_writes;
        event("violation: write while the firmware restarts, byte lost (port " +
              hex2(is_command ? link.status_port : link.data_port) + ", " + hex2(value) + ")");
        return;
    }
    link.input_full = true;
    link.input_is_command = is_command;
    link.input = value;
    link.last_was_command = is_command;
    link.take_at = now + link.take_ticks;
    if (link.keyboard && s.loading && !is_command)
        count_stall(KBC_CMD_LOAD_BURNER);
    else if (!link.keyboard && is_command && s.mode == Tq3370Mode::burner)
        count_stall(value);
    schedule();
}

// The stall faults: the link stops at the N-th matching byte, which it
// never takes, so its input-full bit stays set for the rest of the run.
void Tq3370::count_stall(uint8_t command)
{
    const std::vector<Tq3370Stall> &stalls = config.faults.stalls;
    for (size_t i = 0; i < stalls.size(); ++i) {
        if (stalls[i].command != command || ++s.stall_seen[i] != stalls[i].nth)
            continue;
        Tq3370Link &link = command == KBC_CMD_LOAD_BURNER ? s.kbc : s.ec;
        link.stalled = true;
        event("stalled at " + hex2(command) + " number " + std::to_string(stalls[i].nth));
    }
}

void Tq3370::reply(Tq3370Link &link, uint8_t value, uint64_t t)
{
    if (link.queue_len == QUEUE_SIZE)
        return;  // no command of either side queues this many
    if (link.queue_len == 0 && !link.output_full)
        link.output_at = t + link.reply_ticks;
    link.queue[(link.queue_head + link.queue_len) % QUEUE_SIZE] = value;
    ++link.queue_len;
}

void Tq3370::violation(bool lost_write, uint16_t port, uint8_t value)
{
    ++(lost_write ? s.lost_writes : s.stale_reads);
    event(std::string("violation: ") +
          (lost_write ? "write with input full, byte lost" : "read with output empty, stale byte") +
          " (port " + hex2(port) + ", " + hex2(value) + ")");
}

void Tq3370::event(const std::string &text) const
{
    if (sim().trace_on())
        sim().trace_line("# tq3370: " + text);
}

// ---------------------------------------------------------------------------
// Time: the next thing the controller does, done when the host looks
// ---------------------------------------------------------------------------

void Tq3370::schedule()
{
    struct Candidate {
        bool armed;
        uint64_t at;
        Event event;
    };
    const Tq3370Link &k = s.kbc, &e = s.ec;
    const Candidate candidates[] = {
        {k.input_full && !k.stalled && s.kbc_up_at != NEVER, std::max(k.take_at, s.kbc_up_at),
         EV_KBC_TAKE},
        {e.input_full && !e.stalled, e.take_at, EV_EC_TAKE},
        {!k.output_full && k.queue_len > 0 && !k.stalled, k.output_at, EV_KBC_OUT},
        {!e.output_full && e.queue_len > 0 && !e.stalled, e.output_at, EV_EC_OUT},
        {s.loading && !k.input_full, s.load_last + config.timing.loader_idle, EV_LOADER_END},
        // A scan code waits while the controller's output is taken, and
        // in the keyboard while the controller does not serve it.
        {!s.keyboard.empty() && !k.output_full && k.queue_len == 0 && keyboard_served(),
         s.keyboard.empty() ? 0 : std::max(s.keyboard.front().at, s.kbc_up_at), EV_KEY},
    };
    s.next_at = NEVER;
    s.next_event = EV_NONE;
    for (const Candidate &c : candidates)
        if (c.armed && c.at < s.next_at) {
            s.next_at = c.at;
            s.next_event = c.event;
        }
}

void Tq3370::advance(uint64_t now)
{
    while (s.next_at <= now) {
        uint64_t t = s.next_at;
        Event due = Event(s.next_event);
        switch (due) {
        case EV_KBC_TAKE: take(s.kbc, t); break;
        case EV_EC_TAKE: take(s.ec, t); break;
        case EV_KBC_OUT:
        case EV_EC_OUT: {
            Tq3370Link &link = due == EV_KBC_OUT ? s.kbc : s.ec;
            link.output = link.queue[link.queue_head];
            link.output_full = true;
            link.output_is_key = false;
            link.queue_head = uint8_t((link.queue_head + 1) % QUEUE_SIZE);
            --link.queue_len;
            break;
        }
        case EV_LOADER_END: dev_loader_end(*this, t); break;
        case EV_KEY: key_arrives(); break;
        case EV_NONE: break;
        }
        schedule();
    }
}

// ---------------------------------------------------------------------------
// Taking a host byte
// ---------------------------------------------------------------------------

void Tq3370::take(Tq3370Link &link, uint64_t t)
{
    link.input_full = false;
    if (link.input_is_command)
        command(link, link.input, t);
    else
        data(link, link.input, t);
}

void Tq3370::command(Tq3370Link &link, uint8_t value, uint64_t t)
{
    ++link.commands[value];
    link.latch = 0;
    if (link.keyboard) {
        if (s.loading)
            dev_loader_end(*this, t);  // a command cuts the stream short
        const std::vector<uint8_t> &silent = config.faults.kbc_silent;
        if (std::find(silent.begin(), silent.end(), value) != silent.end())
            return;
    } else if (s.mode != Tq3370Mode::burner) {
        return;  // the firmware knows no burner commands
    }
    const CommandRow *row = find_command(link.keyboard, value);
    if (row == nullptr)
        return;  // unknown commands are ignored
    if (row->params == 0) {
        row->run(*this, nullptr, t);
        return;
    }
    link.latch = value;
    link.params_seen = 0;
}

void Tq3370::data(Tq3370Link &link, uint8_t value, uint64_t t)
{
    if (link.keyboard && s.loading) {
        dev_loader_byte(*this, value, t);
        return;
    }
    if (link.latch == 0)
        return;  // no command waits for it: to the keyboard, or dropped by the burner
    const CommandRow *row = find_command(link.keyboard, link.latch);
    link.params[link.params_seen++] = value;
    if (link.params_seen < row->params)
        return;
    link.latch = 0;
    row->run(*this, link.params, t);
}

// ---------------------------------------------------------------------------
// The keyboard
// ---------------------------------------------------------------------------

namespace {

// Set 1 make codes (the controller translates) of the keys a script types;
// any other character stands for the space bar.
uint8_t make_code(uint8_t key)
{
    static const uint8_t LETTERS[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                        0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                        0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
    if (key >= 'a' && key <= 'z')
        return LETTERS[key - 'a'];
    if (key >= 'A' && key <= 'Z')
        return LETTERS[key - 'A'];
    if (key >= '1' && key <= '9')
        return uint8_t(0x02 + key - '1');
    if (key == '0')
        return 0x0B;
    if (key == '\r' || key == '\n')
        return 0x1C;
    if (key == 0x1B)
        return 0x01;
    return 0x39;
}

const uint8_t BREAK_BIT = 0x80;

}  // namespace

void Tq3370::key_queue(const Tq3370State::KeyCode &code)
{
    auto later = std::upper_bound(
        s.keyboard.begin(), s.keyboard.end(), code.at,
        [](uint64_t at, const Tq3370State::KeyCode &c) { return at < c.at; });
    if (!s.keyboard.insert(later, code))
        event("keyboard: no room for another code, " + hex2(code.code) + " lost");
}

void Tq3370::key_typed(uint8_t key, uint64_t now, uint64_t delay)
{
    uint8_t make = make_code(key);
    key_queue({now + delay, make, 0});
    key_queue({now + 2 * delay, uint8_t(make | BREAK_BIT), 0});
    schedule();
    advance(now);  // codes due at once meet the interrupt state of now
}

void Tq3370::key_pressed(uint8_t key, uint64_t at, uint64_t hold)
{
    uint8_t make = make_code(key);
    key_queue({at, make, key});
    key_queue({at + hold, uint8_t(make | BREAK_BIT), 0});
    schedule();
}

// The firmware runs and its keyboard interface is enabled.
bool Tq3370::keyboard_served() const
{
    return s.mode != Tq3370Mode::burner && s.kbc_up_at != NEVER &&
           !(s.command_byte & CTR_KBD_DISABLE);
}

// A scan code reaches the controller. While the keyboard interrupt is on,
// the BIOS's handler takes it at once (and buffers a typed key); with it
// masked it stays in 0x60 for the host.
void Tq3370::key_arrives()
{
    Tq3370State::KeyCode code = s.keyboard.front();
    s.keyboard.erase(s.keyboard.begin());
    if ((s.command_byte & CTR_KBD_INT) && sim().interrupts_on()) {
        ++s.keyboard_to_bios;
        if (code.key != 0)
            sim().bios_key(code.key);
        event("keyboard: " + hex2(code.code) + " taken by the BIOS");
        return;
    }
    ++s.keyboard_to_host;
    event("keyboard: " + hex2(code.code) + " in 0x60");
    s.kbc.output = code.code;
    s.kbc.output_full = true;
    s.kbc.output_is_key = true;
}

// A scan code left in 0x60 raises the keyboard interrupt once it is enabled
// again (the command byte's bit and the processor's flag): the BIOS's
// handler reads it.
void Tq3370::bios_interrupt()
{
    Tq3370Link &k = s.kbc;
    if (!k.output_full || !k.output_is_key || !(s.command_byte & CTR_KBD_INT) ||
        !sim().interrupts_on())
        return;
    k.output_full = false;
    ++s.keyboard_to_bios;
    event("keyboard: " + hex2(k.output) + " taken by the BIOS from 0x60");
    schedule();
}

void Tq3370::start_burner()
{
    s.mode = Tq3370Mode::burner;
    s.kbc_up_at = NEVER;  // the firmware no longer runs: 0x60/0x64 go unserved
    s.ec.latch = 0;
    s.address = 0;
    // The hello is in 0x62 before the loader's 0xFA can reach the host, so a
    // host that drains after the download always finds it.
    s.ec.queue_len = 0;
    s.ec.output = BURNER_HELLO;
    s.ec.output_full = true;
    schedule();
    event("burner running");
}

// ---------------------------------------------------------------------------
// Flash file and summary
// ---------------------------------------------------------------------------

bool Tq3370::save_flash(std::string &error) const
{
    if (config.flash_file.empty())
        return true;
    std::FILE *out = std::fopen(config.flash_file.c_str(), "wb");
    std::vector<uint8_t> stored(s.flash.begin(), s.flash.end());
    for (size_t i = 0; i < s.under_stuck.size(); ++i)
        stored[config.faults.stuck[i].address] = s.under_stuck[i];
    bool ok = out != nullptr && std::fwrite(stored.data(), 1, stored.size(), out) == stored.size();
    if (out != nullptr && std::fclose(out) != 0)
        ok = false;
    if (!ok)
        error = "cannot write the flash to " + config.flash_file;
    return ok;
}

std::string Tq3370::summary() const
{
    const char *mode = s.mode == Tq3370Mode::firmware ? "running firmware"
                       : s.mode == Tq3370Mode::burner ? "burner running"
                                                      : "burner finished";
    // Short enough for an 80-column terminal; a fault's marks, when there
    // are any, take a second line.
    char line[256];
    int n = std::snprintf(line, sizeof line,
                          "tq3370: accesses %llu, violations %llu (lost %llu, stale %llu), %s",
                          (unsigned long long)s.accesses, (unsigned long long)s.violations(),
                          (unsigned long long)s.lost_writes, (unsigned long long)s.stale_reads, mode);
    bool stalled = s.kbc.stalled || s.ec.stalled;
    if (stalled || config.faults.kbc_dead)
        std::snprintf(line + n, sizeof line - size_t(n), "\ntq3370: %s%s%s", stalled ? "stalled" : "",
                      stalled && config.faults.kbc_dead ? ", " : "",
                      config.faults.kbc_dead ? "keyboard controller dead" : "");
    return line;
}

Tq3370 *tq3370()
{
    for (auto &device : sim().devices)
        if (Tq3370 *model = dynamic_cast<Tq3370 *>(device.get()))
            return model;
    return nullptr;
}

std::vector<uint8_t> tq3370_factory_image(const Tq3370Version &version)
{
    const size_t CODE_END = 0x3000;  // "code" below, erased flash above
    const size_t TAG_AT = 0x0100;
    std::vector<uint8_t> image(FLASH_SIZE, FLASH_BLANK);
    uint32_t state = 0x33370;
    for (size_t i = 0; i < CODE_END; ++i) {
        state = state * 1103515245u + 12345u;
        image[i] = uint8_t(state >> 16);
    }
    char tag[64];
    int n = std::snprintf(tag, sizeof tag, "$Rev: TQ3370 factory %u.%u $", version.major,
                          version.minor);
    std::copy(tag, tag + n, image.begin() + TAG_AT);
    std::copy(version.bytes, version.bytes + 3, image.begin() + TAG_AT + n);
    // The last byte makes the image's byte sum zero, as the tool demands.
    set_checksum_byte(image, image.size() - 1);
    return image;
}

std::shared_ptr<Tq3370> tq3370_make(const Tq3370Config &config, Tq3370State *state)
{
    auto model = std::make_shared<Tq3370>(config, state);
    std::array<uint8_t, FLASH_SIZE> &flash = model->s.flash;
    std::FILE *in = config.flash_file.empty() ? nullptr : std::fopen(config.flash_file.c_str(), "rb");
    if (in != nullptr) {
        // A short file leaves the rest erased; the option parser refused long ones.
        size_t n = std::fread(flash.data(), 1, flash.size(), in);
        (void)n;
        std::fclose(in);
    } else {
        std::vector<uint8_t> factory = tq3370_factory_image(config.version);
        std::copy(factory.begin(), factory.end(), flash.begin());
    }
    for (const Tq3370CellFault &f : config.faults.stuck)
        model->s.under_stuck.push_back(flash[f.address]);
    apply_stuck(*model);
    return model;
}
