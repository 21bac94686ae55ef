// The ROM's firmware volume: the shipped module's firmware file, put in a
// volume by the build with its PE32+ image rebased to run in place at the
// volume's flash address (Image.ld places the section there).
// clang-format off
__asm__(".pushsection .rom.fv, \"a\"\n"
        ".incbin \"" ZUL_IMAGE_VOLUME_FILE "\"\n"
        ".popsection\n");
// clang-format on
