// The burner code file: Intel HEX text, read in two passes. The first sizes
// the block from the records' addresses, the second stores the data bytes
// in file order. Unless /C turned it off, a pass between them checks that
// the file is what the other two take it for.
#include "../display/display.h"
#include "../maps/ports.h"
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

bool line_ended;  // the current line's line feed, or the file's end, is read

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
        line_ended = true;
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
    line_ended = false;
    int16_t mark = file_getc(burner_file);  // the record mark, never examined
    if (mark == FILE_EOF)
        return FILE_EOF;
    if (mark == LINE_FEED) {
        line_ended = true;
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
            line_ended = true;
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

// ---------------------------------------------------------------------------
// The checks
// ---------------------------------------------------------------------------
// Before anything reaches the controller the file must be what the loader
// takes it for: Intel HEX records with their checksums, an end-of-file
// record, and data that covers the window from its start up to the last
// address exactly once. The loader stores the bytes in file order, so the
// data records must also come in address order. Blank lines and blanks at
// the end of a line are no records; the file is read as DOS reads text, so
// a Ctrl-Z ends it on every build. The first problem is described in
// text_buffer.

const uint8_t RECORD_END = 0x01;
const uint8_t RECORD_SEGMENT = 0x02;  // extended segment address
const uint8_t RECORD_START_SEGMENT = 0x03;
const uint8_t RECORD_LINEAR = 0x04;   // extended linear address
const uint8_t RECORD_START_LINEAR = 0x05;
const uint32_t WINDOW_END = 0x10000;  // one past the last address of the window

struct Checking {
    uint32_t line;    // the line being read, from 1
    uint32_t column;  // of the character last read
    uint32_t next;    // the address the next data byte must have
    bool ended;      // the end-of-file record has been read
};

Checking checking;

// One record line after its mark, up to and with its line end.
struct RecordText {
    uint32_t bytes;     // digit pairs read
    uint8_t sum;        // of every byte, the checksum included
    uint8_t count, type, last;
    uint16_t address;
    uint16_t value;     // the first two data bytes, high first
};

int16_t next_char(void)
{
    int16_t c = file_getc(burner_file);
    ++checking.column;
    return c;
}

int8_t hex_value(int16_t c)
{
    if (c >= '0' && c <= '9')
        return int8_t(c - '0');
    if (c >= 'A' && c <= 'F')
        return int8_t(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return int8_t(c - 'a' + 10);
    return -1;
}

uint8_t problem(const char *text)
{
    text_format(text_buffer, TEXT_BUFFER_SIZE, "%s", text);
    return 1;
}

uint8_t problem_at_column(const char *text)
{
    text_format(text_buffer, TEXT_BUFFER_SIZE, "column %lu: %s",
                (unsigned long)checking.column, text);
    return 1;
}

// Blanks up to the line's end (the first of them just read); 0 when the
// line ends there.
uint8_t rest_of_line_blank(uint8_t after_digits)
{
    uint32_t blank_column = checking.column;
    for (;;) {
        int16_t c = next_char();
        if (c == LINE_FEED || c == FILE_EOF)
            return 0;
        if (is_blank(c))
            continue;
        if (!after_digits)
            return problem("the line does not begin with ':'");
        if (hex_value(c) >= 0)
            checking.column = blank_column;
        return problem_at_column(hex_value(c) >= 0 ? "blank inside the record"
                                                   : "text after the record");
    }
}

// A digit pair read: the header's fields and the first two data bytes are
// kept, the last pair in case it is the checksum.
void keep_record_byte(RecordText *record, uint8_t value)
{
    uint32_t k = record->bytes++;
    record->sum = uint8_t(record->sum + value);
    record->last = value;
    if (k == 0)
        record->count = value;
    else if (k == 1)
        record->address = uint16_t(value << 8);
    else if (k == 2)
        record->address = uint16_t(record->address | value);
    else if (k == 3)
        record->type = value;
    else if (k == 4)
        record->value = uint16_t(value << 8);
    else if (k == 5)
        record->value = uint16_t(record->value | value);
}

// The character c that ended the digits, high the digit still unpaired.
// A stray character is named where it stands, whatever count came before.
uint8_t finish_record_digits(int16_t c, int8_t high)
{
    if (c != LINE_FEED && c != FILE_EOF && !is_blank(c)) {
        if (c > ' ' && c < 0x7F)
            text_format(text_buffer, TEXT_BUFFER_SIZE, "column %lu: '%c' is not a hexadecimal digit",
                        (unsigned long)checking.column, char(c));
        else
            text_format(text_buffer, TEXT_BUFFER_SIZE,
                        "column %lu: byte %02X is not a hexadecimal digit",
                        (unsigned long)checking.column, unsigned(c));
        return 1;
    }
    if (high >= 0)
        return problem("odd number of hexadecimal digits");
    return is_blank(c) && rest_of_line_blank(1);
}

uint8_t read_record_digits(RecordText *record)
{
    int8_t high = -1;
    for (;;) {
        int16_t c = next_char();
        int8_t nibble = hex_value(c);
        if (nibble < 0)
            return finish_record_digits(c, high);
        if (high < 0) {
            high = nibble;
            continue;
        }
        keep_record_byte(record, uint8_t(high << 4 | nibble));
        high = -1;
    }
}

// The byte count against the pairs read, then the checksum.
uint8_t check_record_sums(const RecordText *record)
{
    if (record->bytes < 5)
        return problem("record too short");
    uint32_t data_bytes = record->bytes - 5;
    if (data_bytes != record->count) {
        text_format(text_buffer, TEXT_BUFFER_SIZE, "byte count %02X, but %lu data bytes",
                    unsigned(record->count), (unsigned long)data_bytes);
        return 1;
    }
    if (record->sum != 0) {
        uint8_t should = uint8_t(record->last - record->sum);
        text_format(text_buffer, TEXT_BUFFER_SIZE, "record checksum %02X, should be %02X",
                    unsigned(record->last), unsigned(should));
        return 1;
    }
    return 0;
}

// The digit pairs of a record and its line end; the values it carries.
uint8_t read_record_text(RecordText *record)
{
    record->bytes = 0;
    record->sum = 0;
    record->value = 0;
    return read_record_digits(record) || check_record_sums(record);
}

// Data must continue the window exactly where the last data record ended.
uint8_t check_data_record(const RecordText *r)
{
    uint32_t end = uint32_t(r->address) + r->count;
    const char *wrong = nullptr;
    if (r->address < BURNER_BASE)
        wrong = "data at %04X lies below FE00";
    else if (end > WINDOW_END)
        wrong = "data at %04X runs past FFFF";
    else if (r->address > checking.next)
        wrong = "data at %04X leaves a gap (or is out of order)";
    else if (r->address < checking.next)
        wrong = "data at %04X is given a second time";
    if (wrong != nullptr) {
        text_format(text_buffer, TEXT_BUFFER_SIZE, wrong, unsigned(r->address));
        return 1;
    }
    checking.next = end;
    return 0;
}

// A record of another type: a known type, its data byte count, address 0.
uint8_t check_record_shape(const RecordText *r)
{
    uint8_t count = 0;  // the data bytes the type holds
    if (r->type == RECORD_SEGMENT || r->type == RECORD_LINEAR)
        count = 2;
    else if (r->type == RECORD_START_SEGMENT || r->type == RECORD_START_LINEAR)
        count = 4;
    else if (r->type != RECORD_END) {
        text_format(text_buffer, TEXT_BUFFER_SIZE, "unknown record type %02X", unsigned(r->type));
        return 1;
    }
    if (r->count != count) {
        text_format(text_buffer, TEXT_BUFFER_SIZE, "a type %02X record must hold %u data bytes",
                    unsigned(r->type), unsigned(count));
        return 1;
    }
    // The loader sizes the block from every record's address.
    if (r->address != 0) {
        text_format(text_buffer, TEXT_BUFFER_SIZE, "a type %02X record's address must be 0000",
                    unsigned(r->type));
        return 1;
    }
    return 0;
}

uint8_t check_other_record(const RecordText *r)
{
    if (check_record_shape(r))
        return 1;
    // An address above the first 64 KB would put the data outside the window.
    if ((r->type == RECORD_SEGMENT || r->type == RECORD_LINEAR) && r->value != 0) {
        text_format(text_buffer, TEXT_BUFFER_SIZE, "address record %04X: data outside FE00-FFFF",
                    unsigned(r->value));
        return 1;
    }
    if (r->type == RECORD_END) {
        if (checking.next == BURNER_BASE)
            return problem("no data before the end-of-file record");
        checking.ended = true;
    }
    return 0;
}

// What a well-formed record means for the window.
uint8_t check_record(const RecordText *r)
{
    if (r->type == RECORD_DATA)
        return check_data_record(r);
    return check_other_record(r);
}

// One line, its first character c already read.
uint8_t check_line(int16_t c, RecordText *record)
{
    if (c == ':') {
        if (checking.ended)
            return problem("text after the end-of-file record");
        return read_record_text(record) || check_record(record);
    }
    if (c != LINE_FEED && (!is_blank(c) || rest_of_line_blank(0)))
        return problem("the line does not begin with ':'");
    return 0;
}

// 0: the file passes; 1: text_buffer names the first problem on
// checking.line.
uint8_t check_pass(void)
{
    checking.line = 1;
    checking.next = BURNER_BASE;
    checking.ended = false;
    file_rewind(burner_file);
    for (;; ++checking.line) {
        checking.column = 0;
        int16_t c = next_char();
        if (c == FILE_EOF)
            break;
        RecordText record = {};
        if (check_line(c, &record))
            return 1;
    }
    if (!checking.ended)
        return problem("no end-of-file record");
    return 0;
}

uint8_t read_failed(void)
{
    out_puts("\n\nBurner code file read error !!");
    cause_note("%s could not be read to its end", burner_image.name);
    return 0xFF;
}

}  // namespace

uint8_t load_burner_code(uint8_t check_records)
{
    begin_step("Loading burner code......");
    // Whoever else may change the file could run code in the controller:
    // /C does not turn this off.
    char why[256];
    if (file_untrusted(burner_file, burner_image.name, why, sizeof why)) {
        out_printf("\n%s", why);
        return 0xFF;
    }
    uint16_t last = size_pass();
    if (file_error(burner_file))
        return read_failed();  // a size from part of the file would mislead
    // Counted in 16 bits from the window's start: below 0xFE00 it wraps.
    burner_image.length = uint16_t(last - BURNER_BASE + 1);
    text_format(text_buffer, TEXT_BUFFER_SIZE, "last addr:%04X,length:%05lX", unsigned(last),
                (unsigned long)burner_image.length);
    con_puts(text_buffer);
    fill_dots();

    if (check_records) {
        uint8_t refused = check_pass();
        if (file_error(burner_file))
            return read_failed();  // the problem may be only where the reading stopped
        if (refused) {
            out_printf("\n%s line %lu: %s", burner_image.name, (unsigned long)checking.line,
                       text_buffer);
            cause_note("%s line %lu: %s (/C loads it unchecked)", burner_image.name,
                       (unsigned long)checking.line, text_buffer);
            return 0xFF;
        }
    }

    burner_image.base = far_alloc(burner_image.length);  // none for a length of 0
    if (far_is_null(burner_image.base)) {
        out_puts("\n\nNo enough memory to load the burner code !!");
        if (burner_image.length == 0)
            cause_note("%s holds no code for FE00 and up", burner_image.name);
        else
            cause_note("no memory for the burner code's %lu bytes", (unsigned long)burner_image.length);
        return 0xFF;
    }
    store_pass();
    if (file_error(burner_file))
        return read_failed();
    end_step("PASS");
    return 0;
}
