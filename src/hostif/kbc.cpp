// Keyboard-controller commands on ports 0x60/0x64.
#include "hostif.h"

namespace {

// Set by the first rewrite of the command byte: from then on the controller
// is the tool's to give back, also when a stop ends the run.
bool changed;

// Read-modify-write of the command byte with interrupts off. The input
// waits' outcomes are not looked at: the restore runs on a dead controller
// too. A command byte that never came is not written back: port 0x60 then
// holds a stale byte (a 0xFA would become 0xFF: translation off, both
// interfaces disabled), and the controller is better off with its own.
void rewrite_command_byte(uint8_t and_mask, uint8_t or_mask)
{
    changed = true;
    irq_disable();
    (void)wait_input_empty(KBC_STATUS);
    port_out(KBC_STATUS, KBC_CMD_READ_CTR);
    if (wait_output_full(KBC_STATUS)) {
        uint8_t ctr = port_in(KBC_DATA);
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
    (void)kbc_flush();  // the restore must reach the controller whatever is still queued
    kbc_restore_interrupts();
    kbc_enable_keyboard();
}

void kbc_start(void) { changed = false; }

bool kbc_changed(void) { return changed; }
