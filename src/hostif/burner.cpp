// The burner command set on ports 0x62/0x66.
#include "hostif.h"

namespace {

// One byte to the burner, after its input-empty wait: 0 sent, 1 timed out.
uint8_t ec_send(uint16_t port, uint8_t value)
{
    if (!wait_input_empty(EC_STATUS))
        return 1;
    port_out(port, value);
    return 0;
}

}  // namespace

uint8_t ec_flush(void) { return drain_output(EC_STATUS, EC_DATA); }

uint8_t burner_set_address(uint16_t address)
{
    // Address 0xFE00 goes out as FE, then 00; the first timeout skips the rest.
    if (ec_send(EC_STATUS, BURNER_SET_ADDR) || ec_send(EC_DATA, uint8_t(address >> 8)) ||
        ec_send(EC_DATA, uint8_t(address & 0xFF)))
        return 1;
    return 0;
}

uint8_t burner_read_byte(uint8_t *destination)
{
    if (ec_send(EC_STATUS, BURNER_READ) || !wait_output_full(EC_STATUS))
        return 1;
    *destination = port_in(EC_DATA);
    return 0;
}

uint8_t burner_program_byte(uint8_t value)
{
    if (ec_send(EC_STATUS, BURNER_PROGRAM) || ec_send(EC_DATA, value))
        return 1;
    return 0;
}

// 0 means the command was written, not that the erase has ended.
uint8_t burner_erase(void) { return ec_send(EC_STATUS, BURNER_ERASE); }

uint8_t burner_finish(void) { return ec_send(EC_STATUS, BURNER_FINISH); }
