"""fwvol fv: the volumes it builds are byte for byte what the reference GenFv
builds from the same files (rebased for running in place, or not; with a pad
file where an alignment needs one), VolInfo and UEFIExtract read them, and
bad input is refused with nothing written."""
import unittest

import pefile

from judges import (MODULE_EFI, MODULE_FFS, MODULE_GUID, TAP_FFS, TAP_GUID, Extract, ToolTest,
                    assert_sound, gen_fv, volinfo, volinfo_files)

SECOND_GUID = "5E1C7A2D-8B4F-4C3E-9D61-0A7B2C3D4E5F"


class AgainstReferenceBuilder(ToolTest):
    def aligned_file(self, alignment):
        """A PEIM firmware file whose image has alignment-byte sections."""
        pe = pefile.PE(MODULE_EFI, fast_load=True)
        pe.OPTIONAL_HEADER.SectionAlignment = alignment
        pe.OPTIONAL_HEADER.FileAlignment = alignment
        pe.write(self.path("aligned.efi"))
        self.fwvol_ok("ffs", "--pe", self.path("aligned.efi"), "--guid", SECOND_GUID,
                      "--name", "Second", "-o", self.path("aligned.ffs"))
        return self.path("aligned.ffs")

    def test_volumes(self):
        cases = [
            # (what, files, fwvol options, GenFv blocks, base, volume alignment)
            ("the shipped file, in place at 0xFFFE0000", [MODULE_FFS],
             ["--base", "0xFFFE0000", "--size", "0x10000"], 16, 0xFFFE0000, 16),
            ("the shipped file, not rebased", [MODULE_FFS], ["--size", "65536"], 16, None, 16),
            ("both builds and a 128-aligned file, in place", "three",
             ["--base", "0xFFF80000", "--size", "0x20000"], 32, 0xFFF80000, 128),
        ]
        for what, files, options, blocks, base, alignment in cases:
            with self.subTest(what):
                if files == "three":
                    files = [MODULE_FFS, TAP_FFS, self.aligned_file(32)]
                ours = self.path("ours.fv")
                self.fwvol_ok("fv", *options, "-o", ours, *files)
                theirs = gen_fv(self.path("theirs.fv"), files, blocks, base, alignment)
                self.assertEqual(self.read(ours), self.read(theirs))

    def test_the_smallest_volume_that_fits(self):
        # 72 header bytes and the file, in 4 KiB blocks.
        ours = self.path("ours.fv")
        self.fwvol_ok("fv", "-o", ours, MODULE_FFS)
        size = len(self.read(ours))
        self.assertEqual(size % 4096, 0)
        self.assertLess(size - 4096, 72 + len(self.read(MODULE_FFS)))
        self.assertGreaterEqual(size, 72 + len(self.read(MODULE_FFS)))


class ReadByTheJudges(ToolTest):
    def test_a_volume_of_both_builds(self):
        volume = self.path("both.fv")
        self.fwvol_ok("fv", "--base", "0xFFFE0000", "--size", "0x10000", "-o", volume,
                      MODULE_FFS, TAP_FFS)
        extract = Extract(volume)
        assert_sound(self, extract)
        [shipped] = extract.files(MODULE_GUID)
        [tap] = extract.files(TAP_GUID)
        for file in (shipped, tap):
            pe32 = [s for s in extract.children(file) if s.get("Subtype") == "PE32 image"][0]
            address = 0xFFFE0000 + int(pe32.get("Base").rstrip("h"), 16) + 4
            # The image runs where it stands: its base is its own address.
            self.assertEqual(pe32.get("Image base"), f"{address:X}h")
            self.assertEqual(address % 16, 0)
        # A pad file puts the second file's data on 16 bytes.
        self.assertEqual(volinfo_files(volinfo(volume)),
                         [(MODULE_GUID, "0xF8"), ("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", "0xF8"),
                          (TAP_GUID, "0xF8")])


class BadInput(ToolTest):
    def test_refusals(self):
        shipped = self.read(MODULE_FFS)
        truncated = self.write("truncated.ffs", shipped[:1000])
        bad_sum = bytearray(shipped)
        bad_sum[16] ^= 0x01
        bad_header = self.write("bad-sum.ffs", bytes(bad_sum))
        not_a_file = self.write("text.ffs", b"hello, this is not a firmware file at all\n")
        out = self.path("out.fv")
        cases = [
            ("no room", ["--size", "4096", MODULE_FFS], "no room: the files need"),
            ("size not in blocks", ["--size", "20000", MODULE_FFS],
             "volume size 20000 is not a multiple of its 4096-byte blocks"),
            ("bad size", ["--size", "lots", MODULE_FFS], "bad number 'lots' for --size"),
            ("misaligned base", ["--base", "0xFFFE0008", MODULE_FFS],
             "base 0xfffe0008 is not a multiple of the volume's alignment 16"),
            ("the same file twice", [MODULE_FFS, MODULE_FFS], f"file {MODULE_GUID} given twice"),
            ("truncated file", [truncated], "the file claims"),
            ("header checksum", [bad_header], "header checksum"),
            ("not a firmware file", [not_a_file], "the file claims"),
            ("missing file", [self.path("gone.ffs")], "cannot read firmware file"),
        ]
        for what, args, message in cases:
            with self.subTest(what):
                self.assert_refused(["fv", "-o", out, *args], message, out)


if __name__ == "__main__":
    unittest.main()
