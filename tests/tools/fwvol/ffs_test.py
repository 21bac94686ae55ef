"""fwvol ffs: the firmware files it builds (the two the firmware build ships
among them) are byte for byte what the reference GenSec + GenFfs build from
the same image, UEFIExtract reads them as intended, a rebased image agrees
with GenFw's, and bad input is refused with nothing written."""
import struct
import unittest

import pefile

from judges import (BASETOOLS_SKIP, MODULE_EFI, fwvol, MODULE_FFS, MODULE_GUID, READ_ONLY_VARIABLE2_PPI, TAP_EFI,
                    TAP_FFS, TAP_GUID, Extract, ToolTest, assert_sound, basetool, gen_ffs, gen_fv,
                    gen_section, run)

# PUSH 2AB86EF5-ECB5-4134-B556-3854CA1FE1B4, END: opcode 0x02, the GUID in
# its stored byte order, opcode 0x08.
DEPEX_VARIABLE_PPI = bytes.fromhex("02" "f56eb82ab5ec3441b5563854ca1fe1b4" "08")
# Another PPI (the master boot mode PPI) for a two-PPI depex:
# PUSH a, PUSH b, AND, END.
MASTER_BOOT_MODE_PPI = "7408D748-FC8C-4EE6-9288-C4BEC092A410"
DEPEX_TWO_PPIS = bytes.fromhex("02" "f56eb82ab5ec3441b5563854ca1fe1b4"
                               "02" "48d70874" "8cfc" "e64e" "9288c4bec092a410" "03" "08")


class AgainstReferenceBuilder(ToolTest):
    def reference(self, image, guid, depex, alignment, name=None, version=None):
        sections = []
        if depex is not None:
            sections.append((gen_section(self.path("depex.sec"), "EFI_SECTION_PEI_DEPEX",
                                         self.write("depex.bin", depex)), None))
        sections.append((gen_section(self.path("pe32.sec"), "EFI_SECTION_PE32", image), alignment))
        if name is not None:
            sections.append((gen_section(self.path("ui.sec"), "EFI_SECTION_USER_INTERFACE",
                                         name=name), None))
        if version is not None:
            sections.append((gen_section(self.path("ver.sec"), "EFI_SECTION_VERSION",
                                         name=version), None))
        return self.read(gen_ffs(self.path("reference.ffs"), guid, sections))

    def image_aligned(self, alignment):
        """The module's image, its headers saying sections and file data are
        aligned to alignment (all an FFS builder reads of it)."""
        pe = pefile.PE(MODULE_EFI, fast_load=True)
        pe.OPTIONAL_HEADER.SectionAlignment = alignment
        pe.OPTIONAL_HEADER.FileAlignment = alignment
        path = self.path(f"aligned{alignment}.efi")
        pe.write(path)
        return path

    def test_the_shipped_files(self):
        for what, ffs, image, guid, name in [
                ("shipped", MODULE_FFS, MODULE_EFI, MODULE_GUID, "ZulTxtTcgPeim"),
                ("debug tap", TAP_FFS, TAP_EFI, TAP_GUID, "ZulTxtTcgPeimDebugTap")]:
            with self.subTest(what):
                expected = self.reference(image, guid, DEPEX_VARIABLE_PPI, 16, name, "1.0")
                self.assertEqual(self.read(ffs), expected)

    def test_other_alignments_and_depexes(self):
        cases = [
            # (what, section alignment, PPIs, UI, version, reference depex)
            ("32-byte sections, two PPIs", 32, [READ_ONLY_VARIABLE2_PPI, MASTER_BOOT_MODE_PPI],
             "Two", None, DEPEX_TWO_PPIS),
            ("4 KiB sections, no depex, no UI, no version", 4096, [], None, None, None),
            ("8-byte sections, version only", 8, [READ_ONLY_VARIABLE2_PPI], None, "2.5.1",
             DEPEX_VARIABLE_PPI),
        ]
        for what, alignment, ppis, name, version, depex in cases:
            with self.subTest(what):
                image = self.image_aligned(alignment)
                args = ["ffs", "--pe", image, "--guid", MODULE_GUID, "-o", self.path("ours.ffs")]
                args += ["--depex-ppi", *ppis] if ppis else []
                args += ["--name", name] if name else []
                args += ["--version", version] if version else []
                self.fwvol_ok(*args)
                self.assertEqual(self.read(self.path("ours.ffs")),
                                 self.reference(image, MODULE_GUID, depex, alignment, name,
                                                version))


class ReadByUefiExtract(ToolTest):
    def test_the_shipped_file(self):
        # In a volume of the reference builder's, so that the file is all
        # ours; without the BaseTools, in one of ours.
        if BASETOOLS_SKIP:
            volume = self.path("one.fv")
            self.fwvol_ok("fv", "-o", volume, MODULE_FFS)
        else:
            volume = gen_fv(self.path("one.fv"), [MODULE_FFS], blocks=8)
        extract = Extract(volume)
        assert_sound(self, extract)
        [file] = extract.files(MODULE_GUID)
        self.assertEqual(file.get("Subtype"), "PEI module")
        self.assertEqual(file.values("Type"), ["File", "06h"])
        self.assertEqual(file.get("Attributes"), "08h")  # data aligned on 16 bytes
        self.assertEqual(file.get("State"), "F8h")
        self.assertEqual(file.get("Data checksum"), "AAh, valid")
        sections = extract.children(file)
        self.assertEqual([s.get("Subtype") for s in sections],
                         ["PEI dependency", "Raw", "PE32 image", "UI", "Version"])
        depex, _, pe32, ui, version = sections
        self.assertEqual(depex.depex, [f"PUSH {READ_ONLY_VARIABLE2_PPI}", "END"])
        self.assertEqual(pe32.body, self.read(MODULE_EFI))
        image_address = int(pe32.get("Base").rstrip("h"), 16) + 4
        self.assertEqual(image_address % 16, 0, "the image is not on its section alignment")
        self.assertEqual(ui.get("Text"), "ZulTxtTcgPeim")
        self.assertEqual(version.get("Version string"), "1.0")


class Rebase(ToolTest):
    def test_a_rebased_image_agrees_with_genfw(self):
        address = 0xFFF00080
        self.fwvol_ok("ffs", "--pe", MODULE_EFI, "--guid", MODULE_GUID, "--rebase",
                      hex(address), "-o", self.path("rebased.ffs"))
        ffs = self.read(self.path("rebased.ffs"))
        original = self.read(MODULE_EFI)
        ours = ffs[ffs.index(b"MZ"):ffs.index(b"MZ") + len(original)]
        done = run([basetool("GenFw"), "--rebase", hex(address), "-o", self.path("genfw.efi"),
                    MODULE_EFI])
        self.assertEqual(done.returncode, 0, done.stderr)
        theirs = pefile.PE(self.path("genfw.efi"))
        self.assertEqual(pefile.PE(data=ours, fast_load=True).OPTIONAL_HEADER.ImageBase, address)
        sites = [e.rva for block in theirs.DIRECTORY_ENTRY_BASERELOC for e in block.entries
                 if e.type == 10]
        self.assertGreater(len(sites), 0)
        for site in sites:
            self.assertEqual(struct.unpack_from("<Q", ours, site),
                             struct.unpack_from("<Q", theirs.__data__, site), hex(site))
        # Outside the fixups, the base field and the linker's fill, nothing moved.
        changed = [i for i in range(len(original)) if ours[i] != original[i]]
        fixed = {s + k for s in sites for k in range(8)}
        base_field = pefile.PE(MODULE_EFI, fast_load=True).OPTIONAL_HEADER.get_field_absolute_offset("ImageBase")
        fixed |= set(range(base_field, base_field + 8))
        fill = {i for s in theirs.sections
                for i in range(s.PointerToRawData + s.Misc_VirtualSize,
                               s.PointerToRawData + s.SizeOfRawData)}
        self.assertEqual([i for i in changed if i not in fixed and i not in fill], [])


class BadInput(ToolTest):
    def test_refusals(self):
        efi = self.read(MODULE_EFI)
        not_pe = self.write("notes.txt", b"just some text, no image here\n" * 4)
        truncated = self.write("truncated.efi", efi[:0x100])
        out = self.path("out.ffs")
        base = ["ffs", "--guid", MODULE_GUID, "-o", out]
        cases = [
            ("not a PE image", ["--pe", not_pe], "not a PE image"),
            ("truncated image", ["--pe", truncated], "truncated PE image"),
            ("missing image", ["--pe", self.path("nowhere.efi")], "cannot read PE image"),
            ("bad file GUID", ["--pe", MODULE_EFI, "--guid", "0D59AEB8-285C"], "bad GUID '0D59AEB8-285C'"),
            ("bad PPI GUID", ["--pe", MODULE_EFI, "--depex-ppi", "zz"], "bad GUID 'zz'"),
            ("bad address", ["--pe", MODULE_EFI, "--rebase", "0xFFG0"], "bad number '0xFFG0'"),
            ("misaligned address", ["--pe", MODULE_EFI, "--rebase", "0xFFF00008"],
             "not a multiple of its section alignment 16"),
            ("empty UI name", ["--pe", MODULE_EFI, "--name", ""], "bad UI name"),
        ]
        for what, args, message in cases:
            with self.subTest(what):
                self.assert_refused(base + args, message, out)

    def test_a_bad_command_line_is_one_line_too(self):
        done = fwvol("ffs", "--pe")
        self.assertEqual(done.returncode, 2)
        self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)


if __name__ == "__main__":
    unittest.main()
