// The burner code file: Intel HEX text, read in two passes. The first sizes
// the block from the records' addresses, the second stores the data bytes
// in file order.
#include "../display/display.h"
#include "../hostif/ports.h"
#include "files.h"
#include "image.h"

namespace {

const uint16_t RECORD_DATA = 0x00;  // every other type carries no code bytes
const uint8_t MISSING_BYTE = 0xFF;  // a data byte its line does not hold
const int16_t LINE_FEED = '\n';

// ---------------------------------------------------------------------------
// Lines
// ---------------------------------------------------------------------------
// Fields are read with the C library's rules for "%c %2x %4x %2x", but never
// past the end of their line: the formatted read alone would look for a
// missing field on the next line and the line skip would then eat the record
// there. A line without a complete header is skipped whole, so no record is
// lost and no value of an earlier record is used again.

struct RecordHeader {
    uint16_t count;    // data bytes of the record
    uint16_t address;  // sizes the block; never places data
    uint16_t type;
};

uint8_t line_ended;  // the current line's line feed, or the file's end, is read

bool is_blank(int16_t c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// Skips the blanks before a field; false when the line ends first.
bool at_field(void)
{
    if (line_ended)
        return false;
    int16_t c;
    do
        c = file_getc(burner_file);
    while (is_blank(c));
    if (c == LINE_FEED || c == FILE_EOF) {
        line_ended = 1;
        return false;
    }
    file_ungetc(burner_file, c);  // cannot fail: one byte of push-back is promised
    return true;
}

bool read_field(const char *format, uint16_t *value)
{
    return at_field() && file_scanf(burner_file, format, value) == 1;
}

// 1: a complete header; 0: a line without one; FILE_EOF: no line is left.
int16_t read_header(RecordHeader *header)
{
    line_ended = 0;
    int16_t mark = file_getc(burner_file);  // the record mark, never examined
    if (mark == FILE_EOF)
        return FILE_EOF;
    if (mark == LINE_FEED) {
        line_ended = 1;
        return 0;
    }
    return read_field("%2x", &header->count) && read_field("%4x", &header->address) &&
           read_field("%2x", &header->type);
}

// The rest of the line, checksum included, up to and with its line feed.
void skip_line(void)
{
    while (!line_ended) {
        int16_t c = file_getc(burner_file);
        if (c == LINE_FEED || c == FILE_EOF)
            line_ended = 1;
    }
}

// ---------------------------------------------------------------------------
// The two passes
// ---------------------------------------------------------------------------

// The last address: a record that starts above it moves it to the record's
// last byte. Only the start is compared, so a first record at address 0
// leaves it at 0, and records of every type take part.
uint16_t size_pass(void)
{
    uint16_t last = 0;
    RecordHeader header;
    file_rewind(burner_file);
    for (;;) {
        int16_t got = read_header(&header);
        if (got == FILE_EOF)
            break;
        skip_line();
        if (got == 1 && header.address > last)
            last = uint16_t(header.address + header.count - 1);
    }
    return last;
}

// Stores one record's data bytes; room is what the block can still take.
// Bytes past the block's end are not stored (the records' addresses may
// hold more code than the window of the block). A byte that its line lacks
// keeps its place, so later records still land where their counts put them.
uint32_t store_record(uint16_t count, uint32_t room)
{
    for (uint16_t i = 0; i < count && room != 0; ++i, --room) {
        uint16_t value = MISSING_BYTE;
        read_field("%2x", &value);  // a failed read leaves the stand-in
        *burner_image.pos = uint8_t(value);
        ++burner_image.pos;
    }
    return room;
}

void store_pass(void)
{
    uint32_t room = burner_image.length;
    RecordHeader header;
    burner_image.pos = burner_image.base;
    file_rewind(burner_file);
    for (;;) {
        int16_t got = read_header(&header);
        if (got == FILE_EOF)
            break;
        if (got == 1 && header.type == RECORD_DATA)
            room = store_record(header.count, room);
        skip_line();
    }
}

uint8_t read_failed(void)
{
    out_puts("\n\nBurner code file read error !!");
    return 0xFF;
}

}  // namespace

uint8_t load_burner_code(void)
{
    begin_step("Loading burner code......");
    uint16_t last = size_pass();
    if (file_error(burner_file))
        return read_failed();  // a size from part of the file would mislead
    // Counted in 16 bits from the window's start: below 0xFE00 it wraps.
    burner_image.length = uint16_t(last - BURNER_BASE + 1);
    text_format(text_buffer, TEXT_BUFFER_SIZE, "last addr:%04X,length:%05lX", unsigned(last),
                (unsigned long)burner_image.length);
    con_puts(text_buffer);
    fill_dots();

    burner_image.base = far_alloc(burner_image.length);  // none for a length of 0
    if (far_is_null(burner_image.base)) {
        out_puts("\n\nNo enough memory to load the burner code !!");
        return 0xFF;
    }
    store_pass();
    if (file_error(burner_file))
        return read_failed();
    end_step("PASS");
    return 0;
}
