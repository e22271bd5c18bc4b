// Register map of the TQ3370's two host interfaces. Included by the host
// code, the controller model and the tests alike.
#ifndef KELVAROS_PORTS_H
#define KELVAROS_PORTS_H

#include <cstdint>

// Port pairs
const uint16_t KBC_DATA = 0x60;    // keyboard-controller data, both directions
const uint16_t KBC_STATUS = 0x64;  // read: status; write: command
const uint16_t EC_DATA = 0x62;     // embedded-controller data: the burner's
const uint16_t EC_STATUS = 0x66;   // read: status; write: burner command
const uint16_t POST_PORT = 0x80;   // read only as an I/O delay

// Status register bits (same layout on 0x64 and 0x66)
const uint8_t STATUS_OBF = 1 << 0;  // 1: output buffer full (data ready for the host)
const uint8_t STATUS_IBF = 1 << 1;  // 1: input buffer full (not yet taken by the controller)

// Keyboard-controller commands (written to 0x64)
const uint8_t KBC_CMD_READ_CTR = 0x20;      // reply: the command byte
const uint8_t KBC_CMD_WRITE_CTR = 0x60;     // then: the new command byte on 0x60
const uint8_t KBC_CMD_DISABLE_KBD = 0xAD;   // disable the keyboard interface
const uint8_t KBC_CMD_ENABLE_KBD = 0xAE;    // enable the keyboard interface
const uint8_t KBC_CMD_LOAD_BURNER = 0xB4;   // then: the burner code stream
const uint8_t KBC_CMD_FW_REVISION = 0xD5;   // reply: major, minor
const uint8_t KBC_CMD_FW_VERSION = 0xD7;    // reply: three version bytes

// Command byte bits (PC/AT layout) that the tool touches
const uint8_t CTR_KBD_INT = 1 << 0;   // keyboard interrupt enable
const uint8_t CTR_AUX_INT = 1 << 1;   // auxiliary-device interrupt enable
const uint8_t CTR_SYS_FLAG = 1 << 2;  // system flag
const uint8_t CTR_KBD_DISABLE = 1 << 4;  // keyboard interface disabled (0xAD sets, 0xAE clears)

// Polls of the status port while the keyboard lets out what it held once
// its interface is enabled again: a PS/2 keyboard sends a byte a
// millisecond or so, and holds 16 at most; about 20,000 polls (one read of
// port 0x80 between them) outlast that.
const uint32_t KBC_HELD_KEYS_POLLS = 20000;

// Replies on 0x60
const uint8_t KBC_REPLY_ACCEPT = 0xFA;  // burner code accepted
const uint8_t KBC_REPLY_REFUSE = 0xFE;  // burner code refused

// Burner commands (written to 0x66 once the burner runs)
const uint8_t BURNER_READ = 0xA0;      // reply on 0x62: byte at the address; address + 1
const uint8_t BURNER_PROGRAM = 0xA1;   // then: the value on 0x62; address + 1
const uint8_t BURNER_ERASE = 0xA2;     // every byte becomes 0xFF
const uint8_t BURNER_SET_ADDR = 0xA4;  // then: address high, low on 0x62
const uint8_t BURNER_FINISH = 0xA5;    // the last byte the host sends the burner

// The controller's flash
const uint32_t FLASH_SIZE = 0x10000;
const uint8_t FLASH_BLANK = 0xFF;

// The burner's window in controller address space
const uint16_t BURNER_BASE = 0xFE00;
const uint16_t BURNER_WINDOW = 0x200;

#endif
