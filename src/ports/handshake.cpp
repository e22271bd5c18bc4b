// Port handshake: the bounded waits past their first poll, and the drain.
#include "hostif.h"

namespace {

// A wait whose first poll found the port not ready: as many polls again as
// make up the bound, each after one delay read, so that a wait is the same
// run of port accesses however it is written. Inlined into each of the two
// waits with its mask and value as constants: with no more to hold than the
// port and the count, the loop needs no stack.
inline bool poll_more(uint16_t status_port, uint8_t mask, uint8_t want)
{
    for (uint32_t polls = HANDSHAKE_POLLS - 1; polls != 0; --polls) {
        io_delay(1);
        if ((port_in(status_port) & mask) == want)
            return true;
    }
    return false;
}

// The wait's end without the port ready: 0, and the note that says why.
// Out of line, so that the polls hold nothing that the note needs.
__attribute__((noinline)) uint8_t timed_out(const char *why, uint16_t status_port)
{
    cause_note(why, unsigned(status_port), (unsigned long)HANDSHAKE_POLLS);
    return 0;
}

}  // namespace

uint8_t wait_input_empty_more(uint16_t status_port)
{
    if (poll_more(status_port, STATUS_IBF, 0))
        return 1;
    return timed_out(
        "the controller took no byte: port %02X kept its input buffer full for %lu polls",
        status_port);
}

uint8_t wait_output_full_more(uint16_t status_port)
{
    if (poll_more(status_port, STATUS_OBF, STATUS_OBF))
        return 1;
    return timed_out("the controller did not answer: port %02X showed no byte for %lu polls",
                     status_port);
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
