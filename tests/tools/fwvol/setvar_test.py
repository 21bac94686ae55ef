"""fwvol setvar on Debian's OVMF_VARS.fd: "Setup" (1,949 bytes) and
"CpuSetup" (622 bytes) written as UEFIExtract reads them (authenticated
variables, 4-byte aligned headers, the data as given), a rewrite marking
the old copy deleted, and bad input refused with nothing written."""
import unittest

from judges import CPU_SETUP_GUID, OVMF_CODE, OVMF_VARS, SETUP_GUID, Extract, ToolTest, need

# The store header is at 0x48 and 28 bytes long: the first variable at 0x64.
FIRST_VARIABLE = 0x64


class SetVariables(ToolTest):
    def setUp(self):
        super().setUp()
        need(OVMF_VARS, "bash scripts/install-deps.sh installs ovmf")

    def setvar(self, source, out, name, guid, *data):
        self.fwvol_ok("setvar", source, "-o", self.path(out), "--name", name, "--guid", guid,
                      *data)
        return self.path(out)

    def test_setup_and_cpu_setup(self):
        first = self.setvar(OVMF_VARS, "one.fd", "Setup", SETUP_GUID, "--size", "1949",
                            "--byte", "0x10=0xA5", "--byte", "1948=7")
        both = self.setvar(first, "both.fd", "CpuSetup", CPU_SETUP_GUID, "--attributes", "0x3",
                           "--size", "622", "--byte", "151=1")
        extract = Extract(both)
        self.assertEqual(extract.messages, [])
        setup, cpu_setup = extract.variables()
        self.assertEqual((setup.get("Subtype"), setup.get("Text"), setup.get("Variable GUID")),
                         ("Auth", "Setup", SETUP_GUID))
        self.assertEqual((cpu_setup.get("Subtype"), cpu_setup.get("Text"),
                          cpu_setup.get("Variable GUID")), ("Auth", "CpuSetup", CPU_SETUP_GUID))
        self.assertEqual(setup.get("Base"), f"{FIRST_VARIABLE:X}h")
        # 60-byte header, "Setup" and its NUL (12 bytes), 1,949 bytes of data:
        # 0x64 + 2,021 = 0x849, the next header on 4 bytes: 0x84C.
        self.assertEqual(cpu_setup.get("Base"), "84Ch")
        self.assertEqual(setup.get("State"), "3Fh")
        self.assertEqual(setup.get("Attributes"), "00000007h (NonVolatile, BootService, Runtime)")
        self.assertEqual(cpu_setup.get("Attributes"), "00000003h (NonVolatile, BootService)")
        expected_setup = bytearray(1949)
        expected_setup[0x10], expected_setup[1948] = 0xA5, 7
        self.assertEqual(setup.body, bytes(expected_setup))
        expected_cpu = bytearray(622)
        expected_cpu[151] = 1
        self.assertEqual(cpu_setup.body, bytes(expected_cpu))

    def test_a_rewrite_marks_the_old_copy_deleted(self):
        first = self.setvar(OVMF_VARS, "one.fd", "Setup", SETUP_GUID, "--size", "1949")
        data = self.write("setup.bin", bytes(range(256)) * 7 + bytes(157))
        again = self.setvar(first, "two.fd", "Setup", SETUP_GUID, "--data-file", data)
        old, new = Extract(again).variables()
        self.assertEqual(old.get("State"), "3Dh")  # VAR_ADDED & VAR_DELETED
        self.assertEqual((new.get("State"), new.get("Text")), ("3Fh", "Setup"))
        self.assertEqual(new.body, self.read(data))
        # Nothing else of the file changed.
        before, after = self.read(first), self.read(again)
        self.assertEqual(len(before), len(after))
        changed = [i for i in range(len(before)) if before[i] != after[i]]
        self.assertEqual(changed[0], FIRST_VARIABLE + 2)  # the old copy's state
        self.assertGreaterEqual(changed[1], 0x84C)

    def test_refusals(self):
        out = self.path("out.fd")
        name = ["--name", "Setup", "--guid", SETUP_GUID]
        broken = bytearray(self.read(OVMF_VARS))
        broken[0x48] ^= 0xFF  # the store's signature
        broken_store = self.write("broken.fd", bytes(broken))
        cases = [
            ("no room", [OVMF_VARS, *name, "--size", "60000"], "no room in the variable store"),
            ("time-based authenticated write", [OVMF_VARS, *name, "--attributes", "0x27",
                                                "--size", "4"], "attributes 0x27"),
            ("runtime without boot service", [OVMF_VARS, *name, "--attributes", "0x5",
                                              "--size", "4"], "runtime access (0x4) needs"),
            ("volatile", [OVMF_VARS, *name, "--attributes", "0x6", "--size", "4"],
             "must be non-volatile"),
            ("byte past the data", [OVMF_VARS, *name, "--size", "622", "--byte", "622=1"],
             "--byte offset 622 is past the 622 bytes of data"),
            ("byte value too large", [OVMF_VARS, *name, "--size", "4", "--byte", "1=256"],
             "--byte value 256 does not fit a byte"),
            ("byte without '='", [OVMF_VARS, *name, "--size", "4", "--byte", "151"],
             "bad --byte '151'"),
            ("bad size", [OVMF_VARS, *name, "--size", "1k"], "bad number '1k' for --size"),
            ("no data", [OVMF_VARS, *name], "give the data with either"),
            ("two kinds of data", [OVMF_VARS, *name, "--size", "4", "--data-file", OVMF_VARS],
             "give the data with either"),
            ("no data at all", [OVMF_VARS, *name, "--size", "0"], "at least one byte"),
            ("bad GUID", [OVMF_VARS, "--name", "Setup", "--guid", "EC87D643", "--size", "4"],
             "bad GUID 'EC87D643'"),
            ("not a variable store", [need(OVMF_CODE, "install ovmf"), *name, "--size", "4"],
             "no non-volatile data volume"),
            ("broken store", [broken_store, *name, "--size", "4"], "no variable store at 0x48"),
            ("truncated file", [self.write("cut.fd", self.read(OVMF_VARS)[:0x10000]), *name,
                                "--size", "4"], "truncated"),
        ]
        for what, args, message in cases:
            with self.subTest(what):
                self.assert_refused(["setvar", args[0], "-o", out, *args[1:]], message, out)


if __name__ == "__main__":
    unittest.main()
