// Controller host interface: the bounded handshake, the keyboard-controller
// commands, the burner command set and the burner download.
#ifndef KELVAROS_HOSTIF_H
#define KELVAROS_HOSTIF_H

#include "../maps/ports.h"
#include "../seam/platform.h"

// Polls of a status port before a wait gives up. The bound is a count, not
// a clock: with one read of port 0x80 (about 1 us) between polls it allows a
// controller about two seconds, longer than a whole-flash erase takes.
const uint32_t HANDSHAKE_POLLS = 1000000;

// Bound of the drain loops: a status port that reads 0xFF (nothing there)
// never clears its output bit, so a flush gives up after a whole flash's
// worth of bytes; no real controller holds more than a few.
const uint32_t FLUSH_MAX_BYTES = FLASH_SIZE;

// Port handshake. Each wait's first poll is written where the wait is, so
// that a port already ready (the input buffer before most bytes) costs that
// one IN and no call; a port not ready yet goes on in the wait's _more
// half: the delay, then the rest of the bound's polls.
uint8_t wait_input_empty_more(uint16_t status_port);
uint8_t wait_output_full_more(uint16_t status_port);

inline uint8_t wait_input_empty(uint16_t status_port)  // 1 ready, 0 timed out
{
    return (port_in(status_port) & STATUS_IBF) == 0 ? 1 : wait_input_empty_more(status_port);
}

inline uint8_t wait_output_full(uint16_t status_port)  // 1 ready, 0 timed out
{
    return (port_in(status_port) & STATUS_OBF) != 0 ? 1 : wait_output_full_more(status_port);
}

inline void io_delay(uint16_t n)
{
    for (; n != 0; --n)
        (void)port_in(POST_PORT);  // the value means nothing; the access is the delay
}

// Drains the data port while the status shows output, then waits for the
// input buffer: 0 ready, 1 timed out or the drain bound reached.
uint8_t drain_output(uint16_t status_port, uint16_t data_port);

// Keyboard-controller commands
uint8_t kbc_write_data(uint8_t value);
uint8_t kbc_flush(void);
void kbc_enable_keyboard(void);
// The command byte's rewrites, each inside the keyboard interface's
// disable (0xAD, left on: only kbc_enable_keyboard ends it) and a drain, so
// that the byte read back is the controller's. The run's first read is the
// start-of-run value; a later one that differs from it outside the bits the
// tool moves is read again, and then the start's value stands in. Never a
// byte the controller did not give, and nothing at all while it gave none.
void kbc_mask_interrupts(void);
void kbc_restore_interrupts(void);
// The keyboard back to the operator: drained, the keys it held let out and
// dropped, interrupts and the system flag set, the interface enabled.
void kbc_hand_back(void);
bool kbc_changed(void);     // once the command byte has been rewritten
void kbc_start(void);       // as at the start of the program: not changed
bool kbc_start_known(void); // the controller gave its command byte at the first read
uint8_t kbc_start_byte(void);  // ... that byte
// A run that finishes what another process began: that run's start-of-run
// byte is the one the hand-back checks against (known false: the first
// read takes what the controller gives, as at a run's start). Nothing is
// changed yet.
void kbc_resume(bool known, uint8_t ctr);
// Sends a command to 0x64 and reads count reply bytes into reply.
uint8_t kbc_query(uint8_t command, uint8_t *reply, uint8_t count);

// Burner command set. The two commands of a pass's bytes are written where
// they are used: a call would cost more than the byte's own port accesses.
uint8_t ec_flush(void);
uint8_t burner_set_address(uint16_t address);
uint8_t burner_erase(void);
uint8_t burner_finish(void);

// One byte to the burner, after its input-empty wait: 0 sent, 1 timed out.
inline uint8_t ec_send(uint16_t port, uint8_t value)
{
    if (!wait_input_empty(EC_STATUS))
        return 1;
    port_out(port, value);
    return 0;
}

inline uint8_t burner_read_byte(uint8_t *destination)
{
    if (ec_send(EC_STATUS, BURNER_READ) || !wait_output_full(EC_STATUS))
        return 1;
    *destination = port_in(EC_DATA);
    return 0;
}

inline uint8_t burner_program_byte(uint8_t value)
{
    if (ec_send(EC_STATUS, BURNER_PROGRAM) || ec_send(EC_DATA, value))
        return 1;
    return 0;
}

#endif
