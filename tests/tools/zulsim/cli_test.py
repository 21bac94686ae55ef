"""zulsim's command-line conventions: numbers in decimal or 0x hex (never
octal), one line naming the real problem and exit 2 for bad input, output
paths checked before any boot runs, write errors reported, --version, and
durations in the unit that fits."""
import os
import unittest

from zulsim_run import ToolTest, run, run_json


class BadInputIsRefusedInOneLine(ToolTest):
    CASES = [
        (["bogus"], "'bogus' is not a subcommand"),
        ([], "a subcommand is required"),
        (["boot", "--bogus"], "--bogus"),
        (["boot", "--tpm", "3.0"], "--tpm"),
        (["boot", "--bus-latency-ns", "1e3"], "--bus-latency-ns: '1e3' is not a number"),
        (["boot", "--bus-latency-ns", "2000000"], "--bus-latency-ns: '2000000' is not in range 0 to 1000000"),
        (["boot", "--wait-bypass", "x"], "--wait-bypass: 'x' is not a number"),
        (["boot", "--wait-bypass", "256"], "--wait-bypass: '256' is not in range 0 to 255"),
        (["boot", "--setup-activation", "0x"], "--setup-activation: '0x' is not a number"),
        (["boot", "--access", "0x100"], "--access: '0x100' is not in range 0 to 255"),
        (["boot", "--access", "-1"], "--access: '-1' is not a number"),
        (["boot", "--boot-mode", "s4"], "--boot-mode: 's4' is neither"),
        (["boot", "--boot-mode", "0x1FFFFFFFF"], "--boot-mode: '0x1FFFFFFFF' is neither"),
        (["boot", "--fault", "no.such-fault"], "unknown fault 'no.such-fault'"),
        (["boot", "--interface", "crb", "--fault", "fifo.vanish"], "does not apply to --interface crb"),
        (["boot", "--engine", "scripted", "--fault", "tpm.nv-write-failure"], "does not apply to --engine scripted"),
        (["boot", "--tpm", "none", "--fault", "crb.start-stuck"], "does not apply to --tpm none"),
        (["boot", "--fault", "rtc.update-in-progress"], "cannot show in a boot"),
        (["boot", "--timeline", "/no/such/dir/t.json"], "--timeline: cannot write '/no/such/dir/t.json'"),
        (["boot", "--timeline", "/"], "--timeline: '/' is a directory"),
        (["boot", "--expect", "/no/such/golden.json"], "/no/such/golden.json: cannot be read"),
        (["matrix", "--junit", "/no/such/dir/m.xml"], "--junit: cannot write '/no/such/dir/m.xml'"),
        (["matrix", "--tpm", "1.2", "--interface", "crb"], "needs --all-combinations"),
        (["matrix", "--tpm", "none"], "--tpm"),
        (["matrix", "--boot-mode", "010x"], "--boot-mode: '010x' is neither"),
        (["matrix", "--jobs", "0"], "--jobs: '0' is not in range 1 to 256"),
        (["matrix", "--fault", "cmos.upper-bank-missing"], "cannot show in a boot"),
        (["soak", "--seed", "-1"], "--seed: '-1' is not a number"),
        (["soak", "--seed", "18446744073709551616"], "--seed: '18446744073709551616' is not in range"),
        (["soak", "--boots", "0"], "--boots: '0' is not in range 1 to 100000000"),
        (["soak", "--max-faults", "0"], "--max-faults: '0' is not in range 1 to 8"),
        (["soak", "--fault", "no.such-fault"], "unknown fault 'no.such-fault'"),
        (["soak", "--junit", "/no/such/dir/s.xml"], "--junit: cannot write '/no/such/dir/s.xml'"),
        (["diff", "only-one.json"], "B is required"),
    ]

    def test_each_refusal(self):
        for args, names in self.CASES:
            with self.subTest(" ".join(args)):
                self.assertRefused(args, names)


class NumbersAreDecimalOrHex(ToolTest):
    def test_a_leading_zero_is_decimal(self):
        _, report = run_json("boot", "--boot-mode", "010", "--access", "010")
        self.assertEqual(report["configuration"]["boot_mode_value"], 10)
        self.assertEqual(report["configuration"]["access"], 10)

    def test_hex_with_0x(self):
        _, report = run_json("boot", "--boot-mode", "0x11", "--access", "0X81",
                             "--bus-latency-ns", "0x3e8")
        self.assertEqual(report["configuration"]["boot_mode"], "s3")
        self.assertEqual(report["configuration"]["access"], 0x81)
        self.assertEqual(report["configuration"]["bus_latency_ns"], 1000)


class OutputsThatCannotBeWritten(ToolTest):
    def test_a_full_disk_on_stdout_fails(self):
        for args in (["boot", "--json"], ["boot"], ["matrix", "--tpm-state", "fresh"]):
            with self.subTest(" ".join(args)):
                with open("/dev/full", "w") as full:
                    status, _, err = run(*args, stdout=full)
                self.assertEqual(status, 2)
                self.assertEqual(err.strip(), "zulsim: cannot write the output: No space left on device")

    def test_a_refused_output_path_leaves_nothing_behind(self):
        target = self.path("missing-dir")
        self.assertRefused(["boot", "--timeline", os.path.join(target, "t.json")], "--timeline")
        self.assertFalse(os.path.exists(target))

    def test_files_are_written_whole(self):
        status, _, _ = run("boot", "--timeline", self.path("t.json"))
        self.assertEqual(status, 0)
        self.assertEqual(sorted(os.listdir(self.scratch)), ["t.json"])


class VersionHelpAndUnits(ToolTest):
    def test_version_is_the_projects(self):
        self.assertEqual(run("--version")[:2], (0, "zulsim 1.0\n"))

    def test_every_subcommand_has_examples(self):
        for command in ("boot", "matrix", "soak", "diff"):
            with self.subTest(command):
                status, out, _ = run(command, "--help")
                self.assertEqual(status, 0)
                examples = out[out.index("Examples:\n"):]
                self.assertIn("\n  zulsim " + command + " ", examples)

    def test_durations_in_the_unit_that_fits(self):
        status, out, _ = run("boot", "--interface", "fifo", "--fault", "fifo.burst-stuck-read")
        self.assertEqual(status, 0)
        self.assertIn("virtual time:               4.619 s (bus 60.571 ms, busy-waits 4.559 s, "
                      "TPM executing 32.000 ms)", out)
        status, out, _ = run("boot")
        self.assertEqual(status, 0)
        self.assertIn("virtual time:               23.295 ms (bus 632.000 us, busy-waits 22.663 ms, "
                      "TPM executing 22.000 ms)", out)
        self.assertIn("        0 ns  pei   dispatch TxtTcgPeimEntryPoint", out)


if __name__ == "__main__":
    unittest.main()
