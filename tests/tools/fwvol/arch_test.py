"""fwvol knows machines: info names the machine of every PE32 image; patch
and fv find the machine a PEI volume runs (its PEI core's, failing one most
of its PEIMs', failing those the image's PEI core's) and refuse a PEIM built
for another one, with one line naming both and nothing written, unless
--allow-mixed-machines. Debian's 2 MiB image runs its PEI phase in x64, the
4M one in IA32. The IA32 PEIMs: the module's IA32 build, and the tests' own
(fixtures/TinyIa32Peim.c)."""
import unittest

from judges import (MODULE_EFI, MODULE_FFS, MODULE_GUID, MODULE_IA32_FFS, OVMF_CODE, OVMF_CODE_4M,
                    OVMF_PEI_VOLUME, READ_ONLY_VARIABLE2_PPI, TAP_FFS, TINY_IA32_EFI, Extract,
                    ToolTest, assert_sound, fix_ffs_header_checksum, guid_bytes, need)

from fwvollib import ffs

TINY_GUID = "7A1C2E3D-4B5F-4A6E-8D7C-9B0A1F2E3D4C"
TINY2_GUID = "7A1C2E3D-4B5F-4A6E-8D7C-9B0A1F2E3D4D"
RAW_GUID = "7A1C2E3D-4B5F-4A6E-8D7C-9B0A1F2E3D4E"
# The PEI core file of both of Debian's images (read for its type and
# machine only).
OVMF_PEI_CORE = "52C05B14-0B98-496C-BC3B-04B50211D680"
X64 = "0x8664 (x64)"
IA32 = "0x14C (IA32)"


def retyped(data, file_type):
    """A firmware file with another type byte (header byte 18), its header
    checksum made to add up again."""
    raw = bytearray(data)
    raw[18] = file_type
    fix_ffs_header_checksum(raw)
    return bytes(raw)


class Machines(ToolTest):
    def setUp(self):
        super().setUp()
        need(OVMF_CODE, "bash scripts/install-deps.sh installs ovmf")
        need(OVMF_CODE_4M, "bash scripts/install-deps.sh installs ovmf")
        need(TINY_IA32_EFI, "the build makes it (target fwvol_test_fixtures)")
        need(MODULE_IA32_FFS, "the firmware build makes it")
        self.tiny = self.peim(TINY_IA32_EFI, TINY_GUID, "tiny.ffs")
        self.tiny2 = self.peim(TINY_IA32_EFI, TINY2_GUID, "tiny2.ffs")
        # The x64 module under the tiny PEIM's name, to replace it.
        self.x64_as_tiny = self.peim(MODULE_EFI, TINY_GUID, "x64-as-tiny.ffs")
        self.out = self.path("out.fd")

    def peim(self, image, guid, name):
        self.fwvol_ok("ffs", "--pe", image, "--guid", guid, "--depex-ppi",
                      READ_ONLY_VARIABLE2_PPI, "-o", self.path(name))
        return self.path(name)

    def test_info_names_the_machine_of_every_image(self):
        for path, core, module in [(OVMF_CODE, X64, None), (OVMF_CODE_4M, IA32, None),
                                   (MODULE_FFS, None, X64), (MODULE_IA32_FFS, None, IA32),
                                   (self.tiny, None, IA32)]:
            with self.subTest(path):
                lines = self.fwvol_ok("info", path).stdout.splitlines()
                images = [line for line in lines if "section PE32 at" in line]
                self.assertGreater(len(images), 0)
                self.assertEqual([line for line in images if "machine 0x" not in line], [])
                if core:
                    [index] = [i for i, line in enumerate(lines)
                               if line.strip().startswith(f"file {OVMF_PEI_CORE}")]
                    self.assertIn("PEI core", lines[index])
                    [image] = [line for line in lines[index + 1:index + 4]
                               if "section PE32" in line]
                    self.assertIn(f"machine {core}", image)
                else:
                    [image] = images
                    self.assertIn(f"machine {module}", image)
                    self.assertIn("PE32+" if module == X64 else "PE32,", image)

    def test_patch(self):
        pei = ["--volume-of", OVMF_PEI_VOLUME]
        cases = [
            # (what, image, arguments, None if taken, else the message's parts)
            ("x64 PEIM into the x64 PEI volume", OVMF_CODE, [*pei, "--insert", MODULE_FFS], None),
            ("IA32 PEIM into the x64 PEI volume", OVMF_CODE, [*pei, "--insert", self.tiny],
             [f"file {TINY_GUID} (PEIM) is built for {IA32}",
              f"volume {OVMF_PEI_VOLUME} runs {X64} (that of its PEI core {OVMF_PEI_CORE})",
              "--allow-mixed-machines"]),
            ("x64 PEIM into the IA32 PEI volume", OVMF_CODE_4M, [*pei, "--insert", MODULE_FFS],
             [f"file {MODULE_GUID} (PEIM) is built for {X64}",
              f"volume {OVMF_PEI_VOLUME} runs {IA32} (that of its PEI core {OVMF_PEI_CORE})"]),
            ("x64 PEIM after an IA32 one", OVMF_CODE_4M,
             [*pei, "--insert", self.tiny, MODULE_FFS], [f"file {MODULE_GUID} (PEIM) is built "
                                                         f"for {X64}", f"runs {IA32}"]),
            ("IA32 PEIM into the IA32 PEI volume", OVMF_CODE_4M, [*pei, "--insert", self.tiny],
             None),
            ("the module's IA32 build into the IA32 PEI volume", OVMF_CODE_4M,
             [*pei, "--insert", MODULE_IA32_FFS], None),
            ("the module's IA32 build into the x64 PEI volume", OVMF_CODE,
             [*pei, "--insert", MODULE_IA32_FFS],
             [f"file {MODULE_GUID} (PEIM) is built for {IA32}", f"runs {X64}"]),
            ("x64 PEIM into the IA32 PEI volume, allowed", OVMF_CODE_4M,
             [*pei, "--insert", MODULE_FFS, "--allow-mixed-machines"], None),
        ]
        for what, image, args, refusal in cases:
            with self.subTest(what):
                command = ["patch", image, "-o", self.out, *args]
                if refusal is None:
                    self.fwvol_ok(*command)
                    extract = Extract(self.out)
                    assert_sound(self, extract)
                    guid = TINY_GUID if self.tiny in args else MODULE_GUID
                    self.assertEqual(len([f for f in extract.files(guid)
                                          if OVMF_PEI_VOLUME in f.path]), 1)
                else:
                    self.assert_refused_naming(command, refusal)

    def test_replace(self):
        # The IA32 PEIM in the IA32 volume, then an x64 file of its GUID in
        # its place: the file replaced does not count, the PEI core does.
        ours = self.path("ours.fd")
        self.fwvol_ok("patch", OVMF_CODE_4M, "-o", ours, "--volume-of", OVMF_PEI_VOLUME,
                      "--insert", self.tiny)
        self.assert_refused_naming(["patch", ours, "-o", self.out, "--replace",
                                    self.x64_as_tiny],
                                   [f"file {TINY_GUID} (PEIM) is built for {X64}",
                                    f"runs {IA32} (that of its PEI core {OVMF_PEI_CORE})"])
        self.fwvol_ok("patch", ours, "-o", self.out, "--replace", self.x64_as_tiny,
                      "--allow-mixed-machines")

    def test_a_volume_without_a_pei_core(self):
        # Two IA32 PEIMs: the volume runs IA32.
        volume = self.path("ia32.fv")
        self.fwvol_ok("fv", "-o", volume, self.tiny, self.tiny2)
        self.assert_refused_naming(["patch", volume, "-o", self.out, "--volume-of", TINY_GUID,
                                    "--insert", MODULE_FFS],
                                   [f"is built for {X64}", f"runs {IA32} (that of its 2 PEIMs)"])
        # No PEI code in the volume: the image's PEI core, in another one.
        core = self.write("core.ffs", retyped(self.read(self.tiny), 0x04))
        raw = self.write("raw.ffs", ffs.make_file(guid_bytes(RAW_GUID), 0x01, 0, bytes(64)))
        self.fwvol_ok("fv", "-o", self.path("core.fv"), core)
        self.fwvol_ok("fv", "-o", self.path("empty.fv"), raw)
        image = self.write("two.fd", self.read(self.path("core.fv"))
                           + self.read(self.path("empty.fv")))
        self.assert_refused_naming(["patch", image, "-o", self.out, "--volume-of", RAW_GUID,
                                    "--insert", MODULE_FFS],
                                   [f"is built for {X64}", f"runs {IA32} (that of its PEI core "
                                    f"{TINY_GUID} in another volume)"])
        self.fwvol_ok("patch", image, "-o", self.out, "--volume-of", RAW_GUID,
                      "--insert", self.tiny2)

    def test_fv(self):
        core = self.write("core.ffs", retyped(self.read(self.tiny), 0x04))
        out = self.path("out.fv")
        cases = [
            ("most PEIMs x64", [MODULE_FFS, TAP_FFS, self.tiny],
             [f"file {TINY_GUID} (PEIM) is built for {IA32}",
              f"the volume runs {X64} (that of 2 of its 3 PEIMs)"]),
            ("as many of each", [MODULE_FFS, self.tiny],
             ["cannot tell which machine the volume runs", f"{IA32} (1)", f"{X64} (1)"]),
            ("an IA32 PEI core", [MODULE_FFS, TAP_FFS, core],
             [f"file {MODULE_GUID} (PEIM) is built for {X64}",
              f"the volume runs {IA32} (that of its PEI core {TINY_GUID})"]),
        ]
        for what, files, refusal in cases:
            with self.subTest(what):
                self.assert_refused_naming(["fv", "-o", out, *files], refusal)
                self.fwvol_ok("fv", "--allow-mixed-machines", "-o", out, *files)
        self.fwvol_ok("fv", "-o", out, core, self.tiny2)

    def assert_refused_naming(self, command, parts):
        output = command[command.index("-o") + 1]
        line = self.assert_refused(command, parts[0], output, status=1)
        for part in parts[1:]:
            self.assertIn(part, line)


if __name__ == "__main__":
    unittest.main()
