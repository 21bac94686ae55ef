// Start-up code of the flat ROM: reset vector, real mode -> protected mode ->
// copy to RAM -> identity-mapped long mode -> ImageMain. Also the exception
// stubs that hand a fault to ImageExceptionReport.
//
// The 16- and 32-bit code runs in place at the top of the ROM (Image.ld puts
// .rom.start at 0xFFFFF000), so addresses inside it are computed from that
// base rather than relocated.

// clang-format off
__asm__(R"ASM(
    .set ROM_START_BASE, 0xFFFFF000
    .set ROM_SEGMENT_BASE, 0xFFFF0000
    .set SEL_CODE32, 0x08
    .set SEL_DATA, 0x10
    .set SEL_CODE64, 0x18

    .pushsection .rom.start, "ax"
ImageRomStart:

    .code16
ImageReset16:
    cli
    cld
    /* The GDT pointer is read through CS, whose base is 0xFFFF0000 after reset. */
    lgdtl %cs:(ROM_START_BASE - ROM_SEGMENT_BASE + (ImageGdtPointer - ImageRomStart))
    movl %cr0, %eax
    orl $1, %eax
    movl %eax, %cr0
    ljmpl $SEL_CODE32, $(ROM_START_BASE + (ImageProtected32 - ImageRomStart))

    .code32
ImageProtected32:
    movw $SEL_DATA, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    movw %ax, %fs
    movw %ax, %gs

    /* Copy the C++ part to the RAM it is linked for. */
    movl $__image_load_start, %esi
    movl $__image_start, %edi
    movl $__image_copy_size, %ecx
    rep movsb

    /* Globals, page tables and stack start at zero. */
    movl $__zero_start, %edi
    movl $__zero_size, %ecx
    xorl %eax, %eax
    rep stosb

    /* PML4[0] -> PDPT; PDPT[0..3] -> four page directories. */
    movl $ImagePdpt, %eax
    orl $0x3, %eax
    movl %eax, ImagePml4
    movl $ImagePdpt, %edi
    movl $ImagePd, %eax
    orl $0x3, %eax
    movl $4, %ecx
1:
    movl %eax, (%edi)
    addl $4096, %eax
    addl $8, %edi
    loop 1b

    /* 2048 2 MiB pages identity-map 0-4 GiB; from 3 GiB up (MMIO: the TPM */
    /* window, the ROM) they are uncached (PCD | PWT). */
    movl $ImagePd, %edi
    xorl %ecx, %ecx
2:
    movl %ecx, %eax
    shll $21, %eax
    orl $0x83, %eax
    cmpl $1536, %ecx
    jb 3f
    orl $0x18, %eax
3:
    movl %eax, (%edi,%ecx,8)
    incl %ecx
    cmpl $2048, %ecx
    jb 2b

    movl $ImagePml4, %eax
    movl %eax, %cr3
    movl %cr4, %eax
    orl $0x20, %eax                 /* PAE */
    movl %eax, %cr4
    movl $0xC0000080, %ecx          /* EFER */
    rdmsr
    orl $0x100, %eax                /* LME */
    wrmsr
    movl %cr0, %eax
    andl $0x9FFFFFFF, %eax          /* caches on (CD, NW clear) */
    orl $0x80000001, %eax           /* PG, PE */
    movl %eax, %cr0
    ljmp $SEL_CODE64, $ImageLongEntry

    /* Descriptors have the accessed bit pre-set: the CPU must never write the ROM. */
    .p2align 3
ImageGdt:
    .quad 0
    .quad 0x00CF9B000000FFFF        /* 0x08: 32-bit code */
    .quad 0x00CF93000000FFFF        /* 0x10: data */
    .quad 0x00AF9B000000FFFF        /* 0x18: 64-bit code */
ImageGdtEnd:
ImageGdtPointer:
    .word ImageGdtEnd - ImageGdt - 1
    .long ROM_START_BASE + (ImageGdt - ImageRomStart)
    .popsection

    .pushsection .rom.reset, "ax"
    .code16
    .globl ImageResetVector
ImageResetVector:
    jmp ImageReset16
    .fill 16 - (. - ImageResetVector), 1, 0xF4
    .popsection

    .pushsection .text.image_entry, "ax"
    .code64
    .globl ImageLongEntry
ImageLongEntry:
    movw $SEL_DATA, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    movw %ax, %fs
    movw %ax, %gs
    movq $ImageStackTop, %rsp
    xorl %ebp, %ebp
    call ImageMain
4:
    cli
    hlt
    jmp 4b

    /* Exception stubs: push a zero where the CPU pushes no error code, then the */
    /* vector, so that every frame reads: vector, error, RIP, CS, RFLAGS, RSP, SS. */
    .macro IMAGE_EXCEPTION_STUB vector, has_error
    .pushsection .text.image_exceptions, "ax"
ImageExceptionStub\vector:
    .if \has_error == 0
    pushq $0
    .endif
    pushq $\vector
    jmp ImageExceptionCommon
    .popsection
    .pushsection .rodata.image_exception_stubs, "a"
    .quad ImageExceptionStub\vector
    .popsection
    .endm

    .pushsection .rodata.image_exception_stubs, "a"
    .p2align 3
    .globl ImageExceptionStubs
ImageExceptionStubs:
    .popsection

    IMAGE_EXCEPTION_STUB 0, 0
    IMAGE_EXCEPTION_STUB 1, 0
    IMAGE_EXCEPTION_STUB 2, 0
    IMAGE_EXCEPTION_STUB 3, 0
    IMAGE_EXCEPTION_STUB 4, 0
    IMAGE_EXCEPTION_STUB 5, 0
    IMAGE_EXCEPTION_STUB 6, 0
    IMAGE_EXCEPTION_STUB 7, 0
    IMAGE_EXCEPTION_STUB 8, 1
    IMAGE_EXCEPTION_STUB 9, 0
    IMAGE_EXCEPTION_STUB 10, 1
    IMAGE_EXCEPTION_STUB 11, 1
    IMAGE_EXCEPTION_STUB 12, 1
    IMAGE_EXCEPTION_STUB 13, 1
    IMAGE_EXCEPTION_STUB 14, 1
    IMAGE_EXCEPTION_STUB 15, 0
    IMAGE_EXCEPTION_STUB 16, 0
    IMAGE_EXCEPTION_STUB 17, 1
    IMAGE_EXCEPTION_STUB 18, 0
    IMAGE_EXCEPTION_STUB 19, 0
    IMAGE_EXCEPTION_STUB 20, 0
    IMAGE_EXCEPTION_STUB 21, 1
    IMAGE_EXCEPTION_STUB 22, 0
    IMAGE_EXCEPTION_STUB 23, 0
    IMAGE_EXCEPTION_STUB 24, 0
    IMAGE_EXCEPTION_STUB 25, 0
    IMAGE_EXCEPTION_STUB 26, 0
    IMAGE_EXCEPTION_STUB 27, 0
    IMAGE_EXCEPTION_STUB 28, 0
    IMAGE_EXCEPTION_STUB 29, 1
    IMAGE_EXCEPTION_STUB 30, 1
    IMAGE_EXCEPTION_STUB 31, 0

ImageExceptionCommon:
    movq %rsp, %rdi
    andq $-16, %rsp
    call ImageExceptionReport
5:
    cli
    hlt
    jmp 5b
    .popsection
)ASM");
// clang-format on
