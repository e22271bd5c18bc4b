// The burner command set on ports 0x62/0x66.
#include "hostif.h"

uint8_t ec_flush(void) { return drain_output(EC_STATUS, EC_DATA); }

uint8_t burner_set_address(uint16_t address)
{
    if (ec_send(EC_STATUS, BURNER_SET_ADDR) || ec_send(EC_DATA, uint8_t(address >> 8)) ||
        ec_send(EC_DATA, uint8_t(address & 0xFF)))
        return 1;
    return 0;
}

uint8_t burner_erase(void) { return ec_send(EC_STATUS, BURNER_ERASE); }

uint8_t burner_finish(void) { return ec_send(EC_STATUS, BURNER_FINISH); }
