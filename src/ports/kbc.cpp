// Keyboard-controller commands on ports 0x60/0x64.
#include "hostif.h"

namespace {

// Bits of the command byte that the tool itself moves: the interrupt
// enables and the system flag (the mask and the restore) and the keyboard
// disable (0xAD, 0xAE). Every other bit reads as it did at the start of the
// run, so a byte that differs there is no command byte.
const uint8_t CTR_TOOL_BITS = CTR_KBD_INT | CTR_AUX_INT | CTR_SYS_FLAG | CTR_KBD_DISABLE;

// Asks for the command byte before the start-of-run value stands in for
// it, and the bytes read for each: a key code that got in ahead of the
// answer (a key's make and break code) is passed over, and the answer
// behind it read. A controller that lets a wait run out is not asked
// again: each ask of a silent one would cost a whole wait.
const uint8_t CTR_ASKS = 3;
const uint8_t CTR_REPLY_READS = 3;

// Set by the first rewrite of the command byte: from then on the controller
// is the tool's to give back, also when a stop ends the run.
bool changed;
// The command byte as the controller gave it at the run's first read, the
// one value that later reads are checked against.
bool start_asked;
bool start_known;
uint8_t start_ctr;

// The keyboard kept out of the conversation: its interface disabled (the
// keyboard holds its keys meanwhile), then what already waits in 0x60
// drained. False when the controller did not take the command: it serves
// nothing now, and nothing is asked of it.
bool quiet_keyboard(void)
{
    (void)wait_input_empty(KBC_STATUS);  // the command goes out whatever the wait says
    port_out(KBC_STATUS, KBC_CMD_DISABLE_KBD);
    if (!wait_input_empty(KBC_STATUS))
        return false;
    (void)drain_output(KBC_STATUS, KBC_DATA);  // a drain that gives up shows at the next wait
    return true;
}

// The keys the keyboard held while its interface was disabled, or while
// the burner ran, let out and dropped: typed during the run, they are no
// input for whoever gets the keyboard back, and a flood of them would meet
// the next owner's probe of the controller (a kernel driver reads the
// command byte at once).
void drop_held_keys(void)
{
    port_out(KBC_STATUS, KBC_CMD_ENABLE_KBD);
    uint32_t dropped = 0;
    for (uint32_t polls = 0; polls < KBC_HELD_KEYS_POLLS && dropped < FLUSH_MAX_BYTES; ++polls) {
        if (port_in(KBC_STATUS) & STATUS_OBF) {
            (void)port_in(KBC_DATA);  // a key typed during the run: dropped by design
            ++dropped;
        } else {
            io_delay(1);
        }
    }
}

// The run's first read of the command byte, after a drain: false when
// none came.
bool read_command_byte(uint8_t *value)
{
    (void)drain_output(KBC_STATUS, KBC_DATA);
    port_out(KBC_STATUS, KBC_CMD_READ_CTR);
    if (!wait_output_full(KBC_STATUS))
        return false;
    *value = port_in(KBC_DATA);
    return true;
}

bool agrees_with_start(uint8_t value) { return ((value ^ start_ctr) & ~CTR_TOOL_BITS) == 0; }

enum AskResult { ASK_AGREES, ASK_OTHER_BYTES, ASK_TIMED_OUT };

// One ask, after a drain: the first byte read that agrees with the start
// ends it.
AskResult ask_command_byte(uint8_t *value)
{
    if (drain_output(KBC_STATUS, KBC_DATA) != 0)
        return ASK_TIMED_OUT;
    port_out(KBC_STATUS, KBC_CMD_READ_CTR);
    for (uint8_t i = 0; i < CTR_REPLY_READS; ++i) {
        if (!wait_output_full(KBC_STATUS))
            return ASK_TIMED_OUT;
        *value = port_in(KBC_DATA);
        if (agrees_with_start(*value))
            return ASK_AGREES;
    }
    return ASK_OTHER_BYTES;
}

// The command byte to rewrite: the run's first read takes what the
// controller gives; later ones only a byte that agrees with it, else the
// start's value stands in. False when the controller never gave one: then
// nothing is written, as nothing was changed.
bool current_command_byte(bool serving, uint8_t *value)
{
    if (!start_asked) {
        start_asked = true;
        start_known = serving && read_command_byte(&start_ctr);
    } else if (start_known && serving) {
        for (uint8_t i = 0; i < CTR_ASKS; ++i) {
            AskResult asked = ask_command_byte(value);
            if (asked == ASK_AGREES)
                return true;
            if (asked == ASK_TIMED_OUT)
                break;
        }
    }
    *value = start_ctr;
    return start_known;
}

// Read-modify-write of the command byte with interrupts off, the keyboard
// interface disabled first. The input waits' outcomes are not looked at:
// the restore runs on a dead controller too.
void rewrite_command_byte(uint8_t and_mask, uint8_t or_mask)
{
    changed = true;
    bool serving = quiet_keyboard();
    irq_disable();
    uint8_t ctr;
    if (current_command_byte(serving, &ctr)) {
        (void)wait_input_empty(KBC_STATUS);
        port_out(KBC_STATUS, KBC_CMD_WRITE_CTR);
        (void)wait_input_empty(KBC_STATUS);
        port_out(KBC_DATA, uint8_t((ctr & and_mask) | or_mask));
    }
    irq_enable();
}

}  // namespace

uint8_t kbc_query(uint8_t command, uint8_t *reply, uint8_t count)
{
    if (!wait_input_empty(KBC_STATUS))
        return 1;
    port_out(KBC_STATUS, command);
    for (uint8_t i = 0; i < count; ++i) {
        if (!wait_output_full(KBC_STATUS))
            return 1;
        reply[i] = port_in(KBC_DATA);
    }
    return 0;
}

uint8_t kbc_write_data(uint8_t value)
{
    if (!wait_input_empty(KBC_STATUS))
        return 1;
    port_out(KBC_DATA, value);
    return 0;
}

uint8_t kbc_flush(void) { return drain_output(KBC_STATUS, KBC_DATA); }

void kbc_enable_keyboard(void)
{
    (void)wait_input_empty(KBC_STATUS);  // the command goes out whatever the wait says
    port_out(KBC_STATUS, KBC_CMD_ENABLE_KBD);
}

void kbc_mask_interrupts(void)
{
    rewrite_command_byte(uint8_t(~(CTR_KBD_INT | CTR_AUX_INT)), 0);
}

void kbc_restore_interrupts(void)
{
    rewrite_command_byte(0xFF, CTR_KBD_INT | CTR_AUX_INT | CTR_SYS_FLAG);
}

void kbc_hand_back(void)
{
    // The restore must reach the controller whatever is still queued; one
    // that no longer takes its input has no keys to let out either.
    if (kbc_flush() == 0)
        drop_held_keys();
    kbc_restore_interrupts();
    kbc_enable_keyboard();
}

void kbc_start(void) { changed = start_asked = start_known = false; }

bool kbc_changed(void) { return changed; }

bool kbc_start_known(void) { return start_known; }

uint8_t kbc_start_byte(void) { return start_ctr; }

void kbc_resume(bool known, uint8_t ctr)
{
    changed = false;
    start_asked = known;
    start_known = known;
    start_ctr = ctr;
}
