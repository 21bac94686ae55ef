"""fwvol patch on the real thing, Debian's OVMF_CODE.secboot.fd: our two
firmware files inserted into its PEI volume (inside the LZMA-compressed
GUID-defined section), the image's TPM PEIMs marked deleted, files replaced
in place and out of place. UEFIExtract and VolInfo (which decodes the LZMA
section with the reference LzmaCompress) judge the result; nothing but what
was asked may change."""
import os
import shutil
import tempfile
import unittest

from judges import (MODULE_FFS, MODULE_GUID, OVMF_CODE, OVMF_PEI_VOLUME, OVMF_TPM_PEIMS,
                    READ_ONLY_VARIABLE2_PPI, TAP_FFS, TAP_GUID, Extract, ToolTest, assert_sound,
                    fwvol, need, volinfo, volinfo_files)

# Where Debian's image keeps its second volume (the SEC volume), after the
# volume that holds the compressed section.
SEC_VOLUME_OFFSET = 0x1AC000
VOLUME_IMAGE_FILE = "9E21FD93-9C72-4C15-8C4B-E77F1DB2D792"


def patched(source, out, *args):
    done = fwvol("patch", source, "-o", out, *args)
    assert done.returncode == 0, done.stderr
    return out


SHARED = {}


def setUpModule():
    """One patch of the stock image, shared by the tests: our shipped file
    and its debug-tap twin inserted, the four TPM PEIMs deleted."""
    need(OVMF_CODE, "bash scripts/install-deps.sh installs ovmf")
    SHARED["dir"] = tempfile.mkdtemp(prefix="fwvol-ovmf-")
    SHARED["image"] = patched(OVMF_CODE, os.path.join(SHARED["dir"], "OVMF_CODE.zul.fd"),
                              "--volume-of", OVMF_PEI_VOLUME, "--insert", MODULE_FFS,
                              "--insert", TAP_FFS, "--delete", *OVMF_TPM_PEIMS)
    SHARED["stock"] = Extract(OVMF_CODE)
    SHARED["extract"] = Extract(SHARED["image"])


def tearDownModule():
    shutil.rmtree(SHARED["dir"])


class OvmfPatch(ToolTest):
    def setUp(self):
        super().setUp()
        self.image, self.stock, self.extract = SHARED["image"], SHARED["stock"], SHARED["extract"]

    def in_pei_volume(self, extract, guid):
        return [f for f in extract.files(guid) if OVMF_PEI_VOLUME in f.path]


class InsertAndDelete(OvmfPatch):
    def test_uefiextract_finds_our_files_and_the_deleted_ones(self):
        assert_sound(self, self.extract)
        for guid, name in [(MODULE_GUID, "ZulTxtTcgPeim"), (TAP_GUID, "ZulTxtTcgPeimDebugTap")]:
            [file] = self.in_pei_volume(self.extract, guid)
            self.assertEqual(file.get("State"), "F8h")
            self.assertEqual(file.get("Text"), name)
            depex = [s for s in self.extract.children(file) if s.get("Subtype") == "PEI dependency"]
            self.assertEqual(depex[0].depex, [f"PUSH {READ_ONLY_VARIABLE2_PPI}", "END"])
        for guid in OVMF_TPM_PEIMS:
            [before] = self.stock.files(guid)
            [after] = self.extract.files(guid)
            self.assertEqual(before.get("State"), "F8h")
            self.assertEqual(after.get("State"), "E8h")

    def test_nothing_else_changed(self):
        # Every item of the stock image but the PEI volume, the items that
        # hold it and the free space stays at the same place with the same
        # content; the deleted files differ in their state alone.
        [pei] = [i for i in self.stock.items if i.get("Type") == "Volume" and OVMF_PEI_VOLUME in
                 i.path.split(os.sep)[-1]]
        holders = {os.sep.join(pei.path.split(os.sep)[:n]) for n in range(len(pei.path.split(os.sep)) + 1)}
        after = {item.path: item for item in self.extract.items}
        compared = 0
        for item in self.stock.items:
            if item.path in holders or item.path == "." or item.get("Type") == "Free space":
                continue
            other = after.get(item.path)
            self.assertIsNotNone(other, item.path)
            strip = lambda text: [l for l in text.splitlines() if not l.startswith("State:")]
            self.assertEqual(strip(other.text), strip(item.text), item.path)
            self.assertEqual(other.body, item.body, item.path)
            compared += 1
        self.assertGreater(compared, 600)
        with open(OVMF_CODE, "rb") as f:
            stock = f.read()
        ours = self.read(self.image)
        self.assertEqual(len(ours), len(stock))
        self.assertEqual(ours[SEC_VOLUME_OFFSET:], stock[SEC_VOLUME_OFFSET:])

    def test_volinfo_reads_it_with_the_reference_lzma_decoder(self):
        stock = [guid for guid, _ in volinfo_files(volinfo(OVMF_CODE))]
        ours = volinfo_files(volinfo(self.image))
        for guid in OVMF_TPM_PEIMS:
            self.assertIn(guid, stock)
            self.assertNotIn(guid, [g for g, _ in ours])  # VolInfo skips deleted files
        self.assertIn((MODULE_GUID, "0xF8"), ours)
        self.assertIn((TAP_GUID, "0xF8"), ours)

    def test_info_tells_the_same(self):
        done = self.fwvol_ok("info", self.image)
        lines = done.stdout.splitlines()
        ours = [i for i, line in enumerate(lines) if line.strip().startswith(f"file {MODULE_GUID}")]
        self.assertEqual(len(ours), 1)
        self.assertIn("state 0xF8 (valid)", lines[ours[0]])
        self.assertIn(f"PUSH {READ_ONLY_VARIABLE2_PPI} END", lines[ours[0] + 1])
        for guid in OVMF_TPM_PEIMS:
            [line] = [line for line in lines if line.strip().startswith(f"file {guid}")]
            self.assertIn("state 0xE8 (deleted)", line)


class Replace(OvmfPatch):
    def variant(self, filename, **options):
        args = ["ffs", "--pe", os.path.join(os.path.dirname(MODULE_FFS), "ZulTxtTcgPeim.efi"),
                "--guid", MODULE_GUID, "--depex-ppi", READ_ONLY_VARIABLE2_PPI,
                "-o", self.path(filename)]
        for key, value in options.items():
            args += [f"--{key}", value]
        self.fwvol_ok(*args)
        return self.path(filename)

    def test_a_file_that_fits_stays_in_its_place(self):
        # Same size as the shipped file: its UI text has the same length.
        same_size = self.variant("same.ffs", name="ZulTxtTcgPeiX", version="1.0")
        out = patched(self.image, self.path("replaced.fd"), "--replace", same_size)
        extract = Extract(out)
        assert_sound(self, extract)
        [before] = self.in_pei_volume(self.extract, MODULE_GUID)
        [after] = self.in_pei_volume(extract, MODULE_GUID)
        self.assertEqual(after.get("Offset"), before.get("Offset"))
        self.assertEqual(after.get("Text"), "ZulTxtTcgPeiX")

    def test_a_larger_file_that_does_not_fit_goes_to_the_free_space(self):
        # The debug-tap file follows ours: a larger one cannot stay.
        larger = self.variant("larger.ffs", name="ZulTxtTcgPeim with a much longer name")
        out = patched(self.image, self.path("replaced.fd"), "--replace", larger)
        extract = Extract(out)
        assert_sound(self, extract)
        [before] = self.in_pei_volume(self.extract, MODULE_GUID)
        [tap] = self.in_pei_volume(extract, TAP_GUID)
        [after] = self.in_pei_volume(extract, MODULE_GUID)
        self.assertEqual(after.get("Text"), "ZulTxtTcgPeim with a much longer name")
        self.assertGreater(int(after.get("Offset").rstrip("h"), 16),
                           int(tap.get("Offset").rstrip("h"), 16))
        # Where the old file was, a pad file of its size.
        [pad] = [i for i in extract.items if i.get("Offset") == before.get("Offset")
                 and os.path.dirname(i.path) == os.path.dirname(before.path)]
        self.assertEqual(pad.get("Subtype"), "Pad")
        self.assertEqual(pad.get("Full size"), before.get("Full size"))


if __name__ == "__main__":
    unittest.main()
