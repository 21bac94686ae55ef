/* The 128 KiB flat ROM that QEMU maps below 4 GiB (-bios).
 *
 * Its lower 64 KiB hold the firmware volume with the shipped module, built
 * for and run in place at IMAGE_FV_BASE (the build passes IMAGE_FV_BASE and
 * IMAGE_FV_SIZE with --defsym, the same values it gives the volume tool).
 * The image's own C++ part is linked to run from RAM at 1 MiB (small code
 * model) and stored at 0xFFFF0000; the 16/32-bit start-up code and the reset
 * vector run in place at the top of the ROM and copy it down. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(ImageResetVector)

IMAGE_ROM_BASE = 0xFFFE0000;
IMAGE_CODE_ROM_BASE = 0xFFFF0000;
IMAGE_RAM_BASE = 0x00100000;
IMAGE_START_CODE = 0xFFFFF000;

SECTIONS
{
  .rom.fv IMAGE_FV_BASE : AT(IMAGE_FV_BASE)
  {
    ImageVolumeStart = .;
    KEEP(*(.rom.fv))
    ImageVolumeEnd = .;
  }

  .image IMAGE_RAM_BASE : AT(IMAGE_CODE_ROM_BASE)
  {
    __image_start = .;
    KEEP(*(.text.image_entry))
    *(.text .text.*)
    . = ALIGN(16);
    KEEP(*(.image_scenario))
    *(.rodata .rodata.* .data.rel.ro .data.rel.ro.*)
    *(.data .data.*)
    . = ALIGN(16);
    __image_end = .;
  }
  __image_load_start = LOADADDR(.image);
  __image_copy_size = SIZEOF(.image);

  /* Zeroed by the start-up code: globals, page tables, stack. */
  .bss (NOLOAD) : ALIGN(4096)
  {
    __zero_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4096);
    ImagePml4 = .;
    . += 4096;
    ImagePdpt = .;
    . += 4096;
    ImagePd = .;
    . += 4 * 4096;
    . += 64 * 1024;
    ImageStackTop = .;
    __zero_end = .;
  }
  __zero_size = __zero_end - __zero_start;

  .rom.start IMAGE_START_CODE : AT(IMAGE_START_CODE) { KEEP(*(.rom.start)) }
  .rom.reset 0xFFFFFFF0 : AT(0xFFFFFFF0) { KEEP(*(.rom.reset)) }

  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) }
}

ASSERT(IMAGE_FV_BASE == IMAGE_ROM_BASE, "image: the firmware volume starts the ROM")
ASSERT(ImageVolumeEnd - ImageVolumeStart == IMAGE_FV_SIZE, "image: the firmware volume is not IMAGE_FV_SIZE bytes")
ASSERT(IMAGE_FV_BASE + IMAGE_FV_SIZE <= IMAGE_CODE_ROM_BASE, "image: the firmware volume overlaps the image's code")
ASSERT(__image_copy_size <= IMAGE_START_CODE - IMAGE_CODE_ROM_BASE, "image: the RAM part does not fit below the start-up code")
ASSERT(SIZEOF(.rom.start) <= 0xFF0, "image: start-up code overlaps the reset vector")
ASSERT(SIZEOF(.rom.reset) == 16, "image: reset vector must fill the last 16 bytes")
ASSERT(__zero_end <= 0x00800000, "image: RAM use beyond 8 MiB")
