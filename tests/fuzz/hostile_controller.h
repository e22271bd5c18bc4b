// A controller for the fuzz targets: instant and honest until the
// perturbations it was given strike, and a watcher of the host's side of
// every exchange. fuzz_hostile_run explains what it checks and why.
#ifndef KELVAROS_FUZZ_HOSTILE_CONTROLLER_H
#define KELVAROS_FUZZ_HOSTILE_CONTROLLER_H

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

#include "ports/hostif.h"
#include "platform/machine/sim_machine.h"
#include "platform/sim/sim_process.h"

// The device's own per-access code carries no coverage probes: they would
// cost more than the host code under test, and its branches tell the
// fuzzer nothing that the host's do not.
#if defined(__clang__)
#define HOSTILE_HOT __attribute__((no_sanitize("coverage")))
#else
#define HOSTILE_HOT
#endif

namespace hostile {

inline void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "hostile controller: %s\n", what);
        std::abort();
    }
}

// ---------------------------------------------------------------------------
// Perturbations
// ---------------------------------------------------------------------------

enum Kind : uint8_t {
    K_OVERRIDE,    // this read returns the value instead
    K_BUSY,        // the link's input buffer reads full for a while
    K_HOLD,        // the link's output stays hidden for a while
    K_DROP,        // the link's next host write is ignored
    K_SPURIOUS,    // the value is queued in front of the link's output
    K_POKE,        // the flash byte at the burner's address becomes the value
    K_WANDER,      // the burner's address moves on by the value
    K_FORGET,      // the link's queued output is lost
    KIND_COUNT
};

struct Perturbation {
    uint64_t at;  // the device's n-th read access
    Kind kind;
    uint8_t value;
};

// A held buffer of 255 outlasts the host's poll bound: a time-out.
inline uint32_t hold_reads(uint8_t value) { return value == 0xFF ? HANDSHAKE_POLLS : uint32_t(value) * 16; }

// ---------------------------------------------------------------------------
// The device: honest, instant, and bent where the fuzzer says
// ---------------------------------------------------------------------------

struct Link {
    std::deque<uint8_t> out;
    uint8_t last = 0;        // the register after a read: a stale read sees it
    uint32_t busy = 0;       // status reads that still show input full
    uint32_t hold = 0;       // status reads that still hide the output
    bool drop_next = false;
    uint8_t latch = 0;       // command waiting for its parameter bytes
    uint8_t params[2] = {};
    uint8_t seen = 0;
};

class HostileController : public SimPortDevice {
public:
    explicit HostileController(std::vector<Perturbation> p) : perturbations_(std::move(p))
    {
        // Old firmware that a backup reads, unless the fuzzer bends it.
        flash.resize(FLASH_SIZE);
        for (size_t i = 0; i < FLASH_SIZE; ++i)
            flash[i] = uint8_t(i * 13 + 5);
        told.assign(FLASH_SIZE, 0x00);  // never erased: never equal to an image by chance
    }

    HOSTILE_HOT bool claims(uint16_t port) const override
    {
        return port == KBC_DATA || port == KBC_STATUS || port == EC_DATA || port == EC_STATUS;
    }

    HOSTILE_HOT uint8_t in(uint16_t port, uint64_t) override
    {
        bool kbc = port == KBC_DATA || port == KBC_STATUS;
        Link &link = kbc ? kbc_ : ec_;
        ++reads_;
        uint8_t value = 0;
        bool replaced = false;
        while (next_ < perturbations_.size() && perturbations_[next_].at <= reads_)
            replaced |= apply(perturbations_[next_++], link, value);
        uint8_t honest = port == link_status(kbc) ? status(link, kbc) : data(link);
        if (!replaced)
            value = honest;
        watch_read(port, value);
        return value;
    }

    HOSTILE_HOT void out(uint16_t port, uint8_t value, uint64_t) override
    {
        bool kbc = port == KBC_DATA || port == KBC_STATUS;
        Link &link = kbc ? kbc_ : ec_;
        watch_write(port, value);
        if (link.drop_next) {
            link.drop_next = false;
            return;
        }
        if (kbc)
            kbc_write(port == KBC_STATUS, value);
        else
            ec_write(port == EC_STATUS, value);
    }

    // The honest device's flash, as a backup reads it when nothing bends it.
    std::vector<uint8_t> flash;

    // ---- what the host did, for the oracle ----
    std::vector<uint8_t> told;          // the flash after the host's burner commands
    bool told_erased = false;
    std::vector<uint8_t> stream;        // the host's last download stream
    std::vector<uint8_t> accepted;      // the stream the host took as accepted
    bool host_accepted = false;
    bool burner_commands = false;       // the host wrote to 0x62/0x66
    bool command_sent[256] = {};        // the burner command bytes the host wrote to 0x66
    std::vector<uint8_t> dump_replies;  // answers to read commands since the last address
    std::vector<uint8_t> replies_before_erase;  // those of the pass before the first erase
    // The host programmed only after a blank check since its last erase:
    // 65,536 answers of 0xFF after an address command.
    bool programmed_on_blank = false;
    uint8_t last_kbc_command = 0;
    int last_command_byte = -1;         // the last byte written after command 0x60
    // What the host read from 0x60 after its commands 0x20: the first of
    // them (the start-of-run value as the host took it), and them all.
    int first_ctr_reply = -1;
    std::vector<uint8_t> ctr_replies;

private:
    HOSTILE_HOT static uint16_t link_status(bool kbc) { return kbc ? KBC_STATUS : EC_STATUS; }

    bool apply(const Perturbation &p, Link &link, uint8_t &value)
    {
        switch (p.kind) {
        case K_OVERRIDE: value = p.value; return true;
        case K_BUSY: link.busy = hold_reads(p.value); break;
        case K_HOLD: link.hold = hold_reads(p.value); break;
        case K_DROP: link.drop_next = true; break;
        case K_SPURIOUS: link.out.push_front(p.value); break;
        case K_POKE: flash[address_] = p.value; break;
        case K_WANDER: address_ = uint16_t(address_ + p.value); break;
        case K_FORGET: link.out.clear(); break;
        default: break;
        }
        return false;
    }

    HOSTILE_HOT uint8_t status(Link &link, bool kbc)
    {
        uint8_t s = 0;
        if (link.busy > 0) {
            --link.busy;
            s |= STATUS_IBF;
        }
        if (link.hold > 0)
            --link.hold;
        else if (!link.out.empty())
            s |= STATUS_OBF;
        // The loader has no length field: a host that polls twice without
        // sending has ended its stream.
        if (kbc && loading_ && last_was_kbc_status_) {
            loading_ = false;
            bool fits = load_count_ >= 1 && load_count_ <= BURNER_WINDOW;
            bool accept = fits && load_sum_ == 0;
            kbc_.out.push_back(accept ? KBC_REPLY_ACCEPT : KBC_REPLY_REFUSE);
            if (accept) {
                burner_ = true;
                ec_.out.push_back(0x5A);  // a hello the host must drain
            }
        }
        last_was_kbc_status_ = kbc;
        return s;
    }

    HOSTILE_HOT uint8_t data(Link &link)
    {
        last_was_kbc_status_ = false;
        if (link.out.empty())
            return link.last;
        link.last = link.out.front();
        link.out.pop_front();
        return link.last;
    }

    HOSTILE_HOT void kbc_write(bool command, uint8_t value)
    {
        last_was_kbc_status_ = false;
        if (command) {
            loading_ = false;
            kbc_.latch = 0;
            switch (value) {
            case KBC_CMD_READ_CTR: kbc_.out.push_back(command_byte_); break;
            case KBC_CMD_WRITE_CTR: kbc_.latch = value; break;
            case KBC_CMD_DISABLE_KBD: command_byte_ |= CTR_KBD_DISABLE; break;
            case KBC_CMD_ENABLE_KBD: command_byte_ &= uint8_t(~CTR_KBD_DISABLE); break;
            case KBC_CMD_FW_REVISION: kbc_.out.push_back(1); kbc_.out.push_back(5); break;
            case KBC_CMD_FW_VERSION:
                for (uint8_t b : {0x26, 0x03, 0x11})
                    kbc_.out.push_back(b);
                break;
            case KBC_CMD_LOAD_BURNER:
                loading_ = true;
                load_count_ = 0;
                load_sum_ = 0;
                break;
            default: break;
            }
            return;
        }
        if (loading_) {
            ++load_count_;
            load_sum_ = uint8_t(load_sum_ + value);
        } else if (kbc_.latch == KBC_CMD_WRITE_CTR) {
            command_byte_ = value;
            kbc_.latch = 0;
        }
    }

    HOSTILE_HOT void ec_write(bool command, uint8_t value)
    {
        if (!burner_)
            return;
        if (command) {
            ec_.latch = 0;
            ec_.seen = 0;
            switch (value) {
            case BURNER_READ: ec_.out.push_back(flash[address_++]); break;
            case BURNER_ERASE: std::fill(flash.begin(), flash.end(), FLASH_BLANK); break;
            case BURNER_PROGRAM:
            case BURNER_SET_ADDR: ec_.latch = value; break;
            default: break;
            }
            return;
        }
        if (ec_.latch == 0)
            return;
        ec_.params[ec_.seen++] = value;
        if (ec_.latch == BURNER_PROGRAM) {
            flash[address_++] = value;
            ec_.latch = 0;
        } else if (ec_.seen == 2) {
            address_ = uint16_t(ec_.params[0] << 8 | ec_.params[1]);
            ec_.latch = 0;
        }
    }

    // ---- the host's side, watched access by access ----

    HOSTILE_HOT void watch_read(uint16_t port, uint8_t value)
    {
        if (port == EC_DATA) {
            check(prev_port_ == EC_STATUS && !prev_write_ && (prev_value_ & STATUS_OBF),
                  "read 0x62 without seeing output on 0x66");
            if (read_pending_) {
                dump_replies.push_back(value);
                read_pending_ = false;
            }
        }
        if (port == KBC_DATA && host_loading_) {
            // The reply to the download: the reads after the stream, up to
            // the loader's verdict.
            check(prev_port_ == KBC_STATUS && !prev_write_ && (prev_value_ & STATUS_OBF),
                  "read the download's reply without seeing output on 0x64");
            if (value == KBC_REPLY_ACCEPT) {
                host_accepted = true;
                accepted = stream;
            }
            if (value == KBC_REPLY_ACCEPT || value == KBC_REPLY_REFUSE)
                host_loading_ = false;
        }
        if (port == KBC_DATA && ctr_asked_) {
            if (first_ctr_reply < 0)
                first_ctr_reply = value;
            ctr_replies.push_back(value);
        }
        remember(port, false, value);
    }

    HOSTILE_HOT void watch_write(uint16_t port, uint8_t value)
    {
        bool after_empty_status = !prev_write_ && !(prev_value_ & STATUS_IBF);
        if (port == EC_DATA || port == EC_STATUS) {
            check(prev_port_ == EC_STATUS && after_empty_status,
                  "wrote to the burner without seeing its input buffer empty");
            check(host_accepted, "a burner command before an accepted download");
            burner_commands = true;
            play_burner(port == EC_STATUS, value);
        } else if (port == KBC_STATUS) {
            host_loading_ = value == KBC_CMD_LOAD_BURNER;
            if (host_loading_) {
                check(prev_port_ == KBC_STATUS && after_empty_status,
                      "sent 0xB4 without seeing the input buffer empty");
                stream.clear();
                host_accepted = false;
            }
            expect_command_byte_ = value == KBC_CMD_WRITE_CTR;
            ctr_asked_ = value == KBC_CMD_READ_CTR;
            last_kbc_command = value;
        } else if (host_loading_) {
            check(prev_port_ == KBC_STATUS && after_empty_status,
                  "sent a download byte without seeing the input buffer empty");
            stream.push_back(value);
        } else if (expect_command_byte_) {
            last_command_byte = value;
            expect_command_byte_ = false;
        }
        remember(port, true, value);
    }

    // A faithful burner over the told flash: what the host's commands ask for.
    HOSTILE_HOT void play_burner(bool command, uint8_t value)
    {
        if (command) {
            command_sent[value] = true;
            told_latch_ = value;
            told_seen_ = 0;
            read_pending_ = false;
            if (value == BURNER_READ) {
                ++told_address_;
                read_pending_ = true;
            } else if (value == BURNER_ERASE) {
                if (!told_erased)
                    replies_before_erase = dump_replies;
                std::fill(told.begin(), told.end(), FLASH_BLANK);
                told_erased = true;
                blank_proved_ = false;
                first_program_ = true;
            } else if (value == BURNER_SET_ADDR) {
                if (dump_replies.size() == FLASH_SIZE &&
                    std::count(dump_replies.begin(), dump_replies.end(), FLASH_BLANK) ==
                        long(FLASH_SIZE))
                    blank_proved_ = true;
                dump_replies.clear();
            } else if (value == BURNER_PROGRAM && first_program_) {
                programmed_on_blank = blank_proved_;
                first_program_ = false;
            }
            return;
        }
        if (told_latch_ == BURNER_PROGRAM && told_seen_ == 0) {
            told[told_address_++] = value;
            told_seen_ = 1;
        } else if (told_latch_ == BURNER_SET_ADDR && told_seen_ < 2) {
            told_params_[told_seen_++] = value;
            if (told_seen_ == 2)
                told_address_ = uint16_t(told_params_[0] << 8 | told_params_[1]);
        }
    }

    HOSTILE_HOT void remember(uint16_t port, bool write, uint8_t value)
    {
        prev_port_ = port;
        prev_write_ = write;
        prev_value_ = value;
    }

    std::vector<Perturbation> perturbations_;
    size_t next_ = 0;
    uint64_t reads_ = 0;
    Link kbc_, ec_;
    uint8_t command_byte_ = 0x45;
    bool loading_ = false, last_was_kbc_status_ = false, burner_ = false;
    uint32_t load_count_ = 0;
    uint8_t load_sum_ = 0;
    uint16_t address_ = 0;

    uint16_t prev_port_ = 0;
    bool prev_write_ = true;
    uint8_t prev_value_ = 0;
    bool host_loading_ = false, expect_command_byte_ = false, read_pending_ = false;
    bool ctr_asked_ = false;  // the host's last command was 0x20
    uint8_t told_latch_ = 0, told_seen_ = 0, told_params_[2] = {};
    uint16_t told_address_ = 0;
    bool blank_proved_ = false, first_program_ = true;
};

}  // namespace hostile

#endif
