/* KELVAROS.COM: one real-mode segment, loaded by DOS at offset 0x100 after
   the PSP. Start-up code first, since DOS jumps to the first byte. */
OUTPUT_FORMAT(binary)
OUTPUT_ARCH(i386)
ENTRY(_start)

/* The stack lives between the end of the BSS and the end of the memory the
   program keeps. 8 KB is far more than the deepest call chain needs. */
STACK_BYTES = 8192;

SECTIONS
{
    . = 0x100;
    .text : {
        KEEP(*(.start))
        *(.text .text.*)
    }
    .rodata : {
        *(.rodata .rodata.*)
    }
    .data : {
        __init_array_start = .;
        KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
        KEEP(*(.init_array))
        __init_array_end = .;
        *(.data .data.*)
    }
    .bss (NOLOAD) : ALIGN(4) {
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        __bss_end = .;
    }
    __stack_top = ALIGN(__bss_end + STACK_BYTES, 16);
    /* Paragraphs the program keeps (INT 21h AH=4Ah), PSP included. */
    __program_paragraphs = __stack_top / 16;

    /DISCARD/ : {
        *(.comment) *(.note*) *(.eh_frame*)
    }
}

/* Real mode pushes with SP only: a stack top of 0x10000 would wrap SP to 0
   while ESP kept its upper half, so the top must stay below the segment end. */
ASSERT(__stack_top <= 0xFFF0, "KELVAROS.COM: code, data and stack exceed one 64 KB segment")
