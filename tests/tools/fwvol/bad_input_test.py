"""Bad input to every command, one table per command: one line on stderr,
exit 1 for bad input and 2 for a command line or path that cannot be used,
no traceback, nothing written. Among them what is not whole: PE images whose
headers, sections or base relocations run past their file, rebase addresses
that do not fit or break the image's alignment, volume bases past 4 GiB."""
import struct
import unittest

import pefile

from judges import (MODULE_EFI, MODULE_FFS, MODULE_GUID, OVMF_CODE, OVMF_VARS, SETUP_GUID,
                    TINY_IA32_EFI, ToolTest, fwvol, guid_bytes, need)

from fwvollib import ffs

OTHER_GUID = "11111111-2222-3333-4444-555555555555"


def pe_headers(magic, optional_size, sections=1):
    """The first bytes of a PE image by the published layout: a 0x40-byte DOS
    header (MZ, e_lfanew 0x40 at 0x3C), the PE signature, a 20-byte COFF
    header (machine x64, the section count, the optional header's size at
    16) and the optional header's magic: 0x5A bytes."""
    dos = bytearray(0x40)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, 0x40)
    coff = struct.pack("<HHIIIHH", 0x8664, sections, 0, 0, 0, optional_size, 0)
    return bytes(dos) + b"PE\0\0" + coff + struct.pack("<H", magic)


class BadInput(ToolTest):
    def setUp(self):
        super().setUp()
        need(TINY_IA32_EFI, "the build makes it (target fwvol_test_fixtures)")
        self.efi = self.read(MODULE_EFI)
        pe = pefile.PE(MODULE_EFI, fast_load=True)
        self.size_of_image = pe.OPTIONAL_HEADER.SizeOfImage
        reloc = pe.OPTIONAL_HEADER.DATA_DIRECTORY[5]
        self.reloc_size_field = reloc.get_field_absolute_offset("Size")
        self.reloc_rva = reloc.VirtualAddress
        self.alignment_field = pe.OPTIONAL_HEADER.get_field_absolute_offset("SectionAlignment")
        self.headers_field = pe.OPTIONAL_HEADER.get_field_absolute_offset("SizeOfHeaders")
        self.tiny_size = pefile.PE(TINY_IA32_EFI, fast_load=True).OPTIONAL_HEADER.SizeOfImage
        self.first_section = pe.sections[0].get_file_offset()
        self.first_rva = pe.sections[0].VirtualAddress

    def image(self, name, change):
        data = bytearray(self.efi)
        change(data)
        return self.write(name, bytes(data))

    def peim_around(self, name, image):
        """A PEIM firmware file around an image the tool would not take,
        built from the library's pieces (so its checks are skipped)."""
        body = ffs.join_sections([ffs.make_section(ffs.SECTION_RAW, bytes(8)),
                                  ffs.make_section(ffs.SECTION_PE32, image)])
        return self.write(name, ffs.make_file(guid_bytes(OTHER_GUID), ffs.TYPE_PEIM, 0x08, body))

    def check(self, cases, output):
        for what, args, status, message in cases:
            with self.subTest(what):
                self.assert_refused(args, message, output, status=status)

    def test_ffs(self):
        out = self.path("out.ffs")
        cut = self.write("cut.efi", self.efi[:3000])
        relocations_past = self.image("reloc.efi", lambda d: struct.pack_into(
            "<I", d, self.reloc_size_field, len(self.efi)))
        headers_past = self.image("headers.efi", lambda d: struct.pack_into(
            "<I", d, self.headers_field, len(self.efi) + 1))
        no_alignment = self.image("align.efi", lambda d: struct.pack_into(
            "<I", d, self.alignment_field, 0))
        # The fuzz's finding: a section named in line ends, past the image.
        odd_name = self.image("odd.efi", lambda d: struct.pack_into(
            "<8sI", d, self.first_section, b"\n" * 8, 0xA0000))
        pe = ["ffs", "--guid", MODULE_GUID, "-o", out, "--pe"]
        cases = [
            ("sections past the file (head -c 3000)", [*pe, cut], 1,
             "truncated PE image: section .text runs to 0x"),
            ("headers past the file", [*pe, headers_past], 1,
             f"its headers claim {len(self.efi) + 1} bytes, the file has {len(self.efi)}"),
            ("relocations past the file", [*pe, relocations_past], 1,
             f"its base relocations (0x{len(self.efi):x} bytes at RVA 0x{self.reloc_rva:x}) "
             "run past the file"),
            ("no section alignment", [*pe, no_alignment], 1, "bad alignment (sections 0"),
            ("a section past the image, named in line ends", [*pe, odd_name], 1,
             f"section #1 ends at RVA 0x{0xA0000 + self.first_rva:x}, past the image's "
             f"0x{self.size_of_image:x} bytes"),
            ("address past 64 bits", [*pe, MODULE_EFI, "--rebase", "0x10000000000000000"], 1,
             "address 0x10000000000000000 does not fit in 64 bits"),
            ("image across the end of the address space",
             [*pe, MODULE_EFI, "--rebase", "0xFFFFFFFFFFFFF000"], 1,
             f"at 0xfffffffffffff000 its 0x{self.size_of_image:x} bytes would run past the end "
             "of the 64-bit address space"),
            ("PE32 image across 4 GiB", [*pe, TINY_IA32_EFI, "--rebase", "0xFFFFFFE0"], 1,
             f"at 0xffffffe0 its 0x{self.tiny_size:x} bytes would run past 4 GiB"),
            ("PE32 image past 4 GiB", [*pe, TINY_IA32_EFI, "--rebase", "0x100000000"], 1,
             "would run past 4 GiB"),
            ("PE32 address off its alignment", [*pe, TINY_IA32_EFI, "--rebase", "0xFFF00010"], 1,
             "address 0xfff00010 is not a multiple of its section alignment 32"),
            ("negative address", [*pe, MODULE_EFI, "--rebase", "-16"], 1,
             "--rebase must not be negative"),
            ("empty image path", [*pe, ""], 2, "argument --pe: empty path"),
            ("an image that is a directory", [*pe, self.dir], 1, "cannot read PE image"),
            ("a PE image without MZ", [*pe, self.write("zero.efi", bytes(4096))], 1,
             "not a PE image (no MZ header)"),
            ("MZ and 30 bytes", [*pe, self.write("dos.efi", b"MZ" + bytes(30))], 1,
             "truncated PE image: 32 bytes, not even a DOS header"),
            # The COFF header ends at 0x58; the magic would be at 0x58-0x59.
            ("headers past the end, before the magic",
             [*pe, self.write("coff.efi", pe_headers(0x20B, 240)[:0x58])], 1,
             "truncated PE image: its headers run past the end of the file (88 bytes)"),
            ("a ROM image's magic", [*pe, self.write("rom.efi", pe_headers(0x107, 240))], 1,
             "not a PE32 or PE32+ image (optional header magic 0x107)"),
            ("a PE32+ optional header of 16 bytes",
             [*pe, self.write("short.efi", pe_headers(0x20B, 16))], 1,
             "optional header of 16 bytes, a PE32+ one has 112 at least"),
            ("a PE32 optional header of 95 bytes",
             [*pe, self.write("short32.efi", pe_headers(0x10B, 95))], 1,
             "optional header of 95 bytes, a PE32 one has 96 at least"),
            # Section headers from 0x58 + 240 = 0x148, one of 40 bytes: to 0x170.
            ("section headers past the end",
             [*pe, self.write("table.efi", pe_headers(0x20B, 240) + bytes(0x100))], 1,
             "truncated PE image: its headers run to 0x170, the file has 346 bytes"),
        ]
        self.check(cases, out)

    def test_fv(self):
        out = self.path("out.fv")
        cut = self.peim_around("cut.ffs", self.efi[:3000])
        # The tiny PEIM (section alignment 32) in a file that asks for 128-byte
        # data alignment (attributes 0x10), after a raw section of 4 + 8 bytes:
        # its PE32 section at 12, the image after that section's 4-byte header
        # at 0x10 of the file's data.
        body = ffs.join_sections([ffs.make_section(ffs.SECTION_RAW, bytes(8)),
                                  ffs.make_section(ffs.SECTION_PE32, self.read(TINY_IA32_EFI))])
        off = self.write("off.ffs", ffs.make_file(guid_bytes(OTHER_GUID), ffs.TYPE_PEIM, 0x10,
                                                  body))
        cases = [
            ("a PEIM whose image is off its alignment", ["fv", "-o", out, off], 1,
             "its PE32 image is at offset 0x10 of the file's data, off its 32-byte alignment"),
            ("volume past 4 GiB", ["fv", "--base", "0xFFFFFFF0", "--size", "0x4000", "-o", out,
                                   MODULE_FFS], 1,
             "a volume of 0x4000 bytes at 0xfffffff0 would end at 0x100003ff0, past 4 GiB"),
            ("volume ending past 4 GiB", ["fv", "--base", "0xFFFFE000", "--size", "0x4000",
                                          "-o", out, MODULE_FFS], 1,
             "would end at 0x100002000, past 4 GiB"),
            ("volume above 4 GiB", ["fv", "--base", "0x100000000", "-o", out, MODULE_FFS], 1,
             "past 4 GiB"),
            ("a PEIM whose image is cut", ["fv", "-o", out, cut], 1, "truncated PE image"),
            ("volume too large", ["fv", "--size", "0x40000000", "-o", out, MODULE_FFS], 1,
             "more than the 0x10000000 bytes (256 MiB)"),
            ("empty file path", ["fv", "-o", out, ""], 2, "empty path"),
            ("an empty file", ["fv", "-o", out, self.write("empty.ffs", b"")], 1,
             "truncated firmware file (0 bytes)"),
        ]
        self.check(cases, out)
        # The last volume that ends at 4 GiB is taken.
        self.fwvol_ok("fv", "--base", "0xFFFFC000", "--size", "0x4000", "-o", out, MODULE_FFS)

    def test_patch(self):
        volume = self.path("one.fv")
        self.fwvol_ok("fv", "--size", "0x10000", "-o", volume, MODULE_FFS)
        out = self.path("out.fd")
        cut = self.peim_around("cut.ffs", self.efi[:3000])
        into = ["patch", volume, "-o", out, "--volume-of", MODULE_GUID, "--insert"]
        cases = [
            ("a PEIM whose image is cut", [*into, cut], 1, "truncated PE image"),
            ("empty image path", ["patch", "", "-o", out, "--delete", MODULE_GUID], 2,
             "empty path"),
            ("empty file to insert", [*into, self.write("empty.ffs", b"")], 1,
             "truncated firmware file"),
            ("an image that is a PE image", ["patch", MODULE_EFI, "-o", out, "--delete",
                                             MODULE_GUID], 1, "no firmware volume in it"),
            ("a volume cut short", ["patch", self.write("cut.fv", self.read(volume)[:0x2000]),
                                    "-o", out, "--delete", MODULE_GUID], 1,
             "claims 0x10000 bytes, 0x2000 are left: truncated"),
        ]
        self.check(cases, out)

    def test_setvar(self):
        need(OVMF_VARS, "bash scripts/install-deps.sh installs ovmf")
        out = self.path("out.fd")
        name = ["setvar", OVMF_VARS, "-o", out, "--name", "Setup", "--guid", SETUP_GUID]
        cases = [
            ("a size no store holds", [*name, "--size", "99999999999"], 1,
             "no room in the variable store"),
            ("attributes past 32 bits", [*name, "--attributes", "0x100000007", "--size", "4"], 1,
             "attributes 0x100000007"),
            ("an empty name", ["setvar", OVMF_VARS, "-o", out, "--name", "", "--guid",
                               SETUP_GUID, "--size", "4"], 1, "bad variable name"),
            ("a negative byte", [*name, "--size", "4", "--byte", "1=-1"], 1,
             "--byte value must not be negative"),
            ("empty data file path", [*name, "--data-file", ""], 2, "empty path"),
            ("a store cut short", ["setvar", self.write("cut.fd", self.read(OVMF_VARS)[:0x1000]),
                                   *name[2:], "--size", "4"], 1, "truncated"),
        ]
        self.check(cases, out)

    def test_info(self):
        cases = [
            ("an empty file", ["info", self.write("empty", b"")], 1,
             "truncated firmware file (0 bytes)"),
            ("text", ["info", self.write("text", b"hello\n" * 50)], 1, "fwvol info: "),
            ("a directory", ["info", self.dir], 1, "cannot read input"),
            ("empty path", ["info", ""], 2, "empty path"),
            ("a volume cut short", ["info", self.write("cut.fd", self.read(OVMF_VARS)[:0x1000])],
             1, "truncated"),
        ]
        self.check(cases, self.path("unused"))
        # A PE image that is not whole is shown as such, its machine named.
        done = self.fwvol_ok("info", self.write("cut.efi", self.efi[:3000]))
        self.assertIn("machine 0x8664 (x64), BAD (truncated PE image: section .text runs to",
                      done.stdout)

    def test_the_command_line(self):
        for args in (["frobnicate"], [], ["ffs", "--pe"], ["patch", OVMF_CODE, "--insert"]):
            with self.subTest(args):
                done = fwvol(*args)
                self.assertEqual(done.returncode, 2)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)


if __name__ == "__main__":
    unittest.main()
