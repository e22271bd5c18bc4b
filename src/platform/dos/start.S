// Start-up of a real-mode .COM program built with gcc -m16.
//
// DOS enters at CS:0100 with CS = DS = ES = SS = the PSP and hands the
// program the largest free memory block. We keep only what the program
// needs, so that the image blocks can be allocated with INT 21h AH=48h,
// move the stack into the kept part, clear the BSS and call dos_start.

    .code16
    .section .start, "ax"
    .globl _start
_start:
    cld
    // The word at PSP:0002 is the first segment past our memory block.
    movw %cs, %ax
    addw $__program_paragraphs, %ax
    jc no_memory
    cmpw 0x0002, %ax
    ja no_memory
    movw $__program_paragraphs, %bx
    movb $0x4A, %ah                 // resize the block at ES = PSP
    int $0x21
    jc no_memory
    // gcc addresses the stack through ESP: its upper half must be zero.
    movl $__stack_top, %esp
    movw $__bss_start, %di
    movw $__bss_end, %cx
    subw %di, %cx
    xorb %al, %al
    rep stosb
    fninit
    // The vectors as found, for process_exit to put back (AH=35h returns
    // them in ES:BX, and ES must be ours again after it).
    movw $0x3523, %ax
    int $0x21
    movw %bx, dos_saved_vectors
    movw %es, dos_saved_vectors + 2
    movw $0x3524, %ax
    int $0x21
    movw %bx, dos_saved_vectors + 4
    movw %es, dos_saved_vectors + 6
    pushw %cs
    popw %es
    // Ctrl-C or Ctrl-Break must not end the tool with the keyboard
    // controller masked: INT 23h returns at once and DOS goes on.
    movw $0x2523, %ax
    movw $ignore_break, %dx
    int $0x21
    // Nor may a critical error (a write-protected disk, an open drive door,
    // a printer that is not there): DOS's own handler would wait at "Abort,
    // Retry, Fail?" for a key while the burner runs, and Abort would end
    // the tool. Fail makes the DOS call return an error, which the run
    // reports as any refused read or write.
    movw $0x2524, %ax
    movw $critical_error, %dx
    int $0x21
    calll dos_start
    // dos_start does not return; should it ever, end with status 1.
    movw $0x4C01, %ax
    int $0x21

no_memory:
    movw $no_memory_text, %dx
    movb $0x09, %ah
    int $0x21
    movw $0x4C01, %ax
    int $0x21

ignore_break:
    iret

critical_error:
    movb $3, %al                    // Fail
    iret

no_memory_text:
    .ascii "Not enough memory\r\n$"

    .section .bss
    .globl dos_saved_vectors
dos_saved_vectors:                  // INT 23h, then INT 24h: offset, segment
    .space 8
