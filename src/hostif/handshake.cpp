// Port handshake: the two bounded waits and the I/O delay.
#include "hostif.h"

namespace {

// One poll loop for both waits: ready when (status & mask) == want.
uint8_t wait_status(uint16_t status_port, uint8_t mask, uint8_t want)
{
    for (uint32_t polls = HANDSHAKE_POLLS;;) {
        if ((port_in(status_port) & mask) == want)
            return 1;
        if (--polls == 0) {
            if (want == 0)
                cause_note("the controller took no byte: port %02X kept its input buffer full for %lu polls",
                           unsigned(status_port), (unsigned long)HANDSHAKE_POLLS);
            else
                cause_note("the controller did not answer: port %02X showed no byte for %lu polls",
                           unsigned(status_port), (unsigned long)HANDSHAKE_POLLS);
            return 0;
        }
        io_delay(1);
    }
}

}  // namespace

uint8_t wait_input_empty(uint16_t status_port) { return wait_status(status_port, STATUS_IBF, 0); }

uint8_t wait_output_full(uint16_t status_port)
{
    return wait_status(status_port, STATUS_OBF, STATUS_OBF);
}

void io_delay(uint16_t n)
{
    for (; n != 0; --n)
        (void)port_in(POST_PORT);  // the value means nothing; the access is the delay
}

uint8_t drain_output(uint16_t status_port, uint16_t data_port)
{
    for (uint32_t drained = 0; port_in(status_port) & STATUS_OBF; ++drained) {
        if (drained == FLUSH_MAX_BYTES) {
            cause_note("port %02X kept giving bytes: %lu thrown away", unsigned(data_port),
                       (unsigned long)drained);
            return 1;
        }
        (void)port_in(data_port);  // stale output: thrown away by design
    }
    return wait_input_empty(status_port) ? 0 : 1;
}
