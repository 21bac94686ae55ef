"""zulsim diff and boot --expect: a regression against a golden boot is one
exit status and a readable list of what changed, the configuration first,
then the verdict and the counts; virtual times only with --times; reports
that cannot be compared are refused."""
import json
import unittest

from zulsim_run import ToolTest, run


class Diff(ToolTest):
    def report(self, name, *args):
        status, out, err = run("boot", "--json", *args)
        self.assertIn(status, (0, 1), err)
        with open(self.path(name), "w") as file:
            file.write(out)
        return self.path(name)

    def test_same_boot_no_difference(self):
        a = self.report("a.json")
        b = self.report("b.json")
        self.assertEqual(run("diff", a, b), (0, "", ""))
        self.assertEqual(run("diff", "--times", a, b), (0, "", ""))

    def test_other_settings_are_a_difference_listed_first(self):
        golden = self.report("golden.json")
        slower = self.report("slower.json", "--bus-latency-ns", "500")
        status, out, _ = run("diff", golden, slower)
        self.assertEqual((status, out.splitlines()[2:]), (1, [
            "configuration:",
            "  bus_latency_ns: 1000 -> 500",
            "counts:",  # the polls ran a few more times on the faster bus
            "  register_accesses: 632 -> 635",
        ]))
        # Left out on request; the times only with --times.
        status, out, _ = run("diff", "--ignore-setting", "bus_latency_ns", golden, slower)
        self.assertEqual((status, out.splitlines()[2:]), (1, ["counts:",
                                                              "  register_accesses: 632 -> 635"]))
        status, out, _ = run("diff", "--ignore-setting", "bus_latency_ns", "--times", golden, slower)
        lines = out.splitlines()
        self.assertEqual(lines[4:7], ["virtual times:", "  virtual_us: 23295.28 -> 23131.2",
                                      "  bus_us: 632.0 -> 317.5"])
        self.assertIn("  entry_us: 2.0 -> 1.0", lines)
        # The TPM's timing profile is a setting too.
        slow = self.report("slow.json", "--timing", "slow")
        status, out, _ = run("diff", golden, slow)
        self.assertEqual(out.splitlines()[2:4], ["configuration:", "  timing: \"typical\" -> \"slow\""])

    def test_each_count_is_compared(self):
        golden = self.report("golden.json")
        with open(golden) as file:
            report = json.load(file)
        cases = [
            ("register_accesses", lambda d: d.update(register_accesses=466),
             "  register_accesses: 632 -> 466"),
            ("entry_wait_stalls", lambda d: d.update(entry_wait_stalls=3),
             "  entry_wait_stalls: 0 -> 3"),
            ("entry_access_reads", lambda d: d["entry_access_reads"].append(0x80),
             "  entry_access_reads: 2 -> 3"),
        ]
        for name, change, line in cases:
            with self.subTest(name):
                changed = json.loads(json.dumps(report))
                change(changed)
                status, out, _ = run("diff", golden, self.write_json("changed.json", changed))
                self.assertEqual((status, out.splitlines()[2:]), (1, ["counts:", line]))
        # One command fewer: counted, and shown in the commands.
        changed = json.loads(json.dumps(report))
        del changed["commands"][1]
        status, out, _ = run("diff", golden, self.write_json("changed.json", changed))
        self.assertEqual(out.splitlines()[2:4], ["counts:", "  commands: 2 -> 1"])
        self.assertIn("commands:", out.splitlines())

    def test_the_settings_a_comparison_can_leave_out(self):
        golden = self.report("golden.json")
        self.assertRefused(["diff", "--ignore-setting", "colour", golden, golden],
                           "--ignore-setting")
        self.assertRefused(["boot", "--times"], "--times: compares with a golden report: it "
                                                "needs --expect")

    def test_a_started_tpm_against_a_fresh_one(self):
        golden = self.report("golden.json")
        started = self.report("started.json", "--tpm-state", "started")
        status, out, err = run("diff", golden, started)
        self.assertEqual((status, err), (1, ""))
        lines = out.splitlines()
        self.assertEqual(lines[:12], [
            f"--- {golden}",
            f"+++ {started}",
            "configuration:",
            "  tpm_state: \"fresh\" -> \"started\"",
            "verdict:",
            "  startup_sent: true -> false",
            "  startup_form: \"CLEAR\" -> null",
            "  startup_accepted: true -> false",
            "counts:",
            "  commands: 2 -> 1",
            "  register_accesses: 632 -> 234",
            "commands:",
        ])
        # The probe answered differently, and no Startup followed it.
        self.assertTrue(lines[12].startswith("  - #0 TPM2_PCR_Read: sent [80 01 00 00 00 1A "))
        self.assertTrue(lines[12].endswith(", TPM answered [80 01 00 00 00 0A 00 00 01 00], "
                                          "module received [80 01 00 00 00 0A 00 00 01 00]"))
        self.assertTrue(lines[13].startswith("  - #1 TPM2_Startup(SU_CLEAR): sent "))
        self.assertTrue(lines[14].startswith("  + #0 TPM2_PCR_Read: sent [80 01 00 00 00 1A "))
        self.assertIn(", TPM answered [80 01 00 00 00 5A 00 00 00 00 ", lines[14])
        self.assertEqual(lines[15], "messages:")
        self.assertIn("  - #5 [error] [122]: The TPM20 device did not execute Startup.", lines)
        self.assertIn("  + #4 [info]  80 01 00 00 00 5A 00 00 00 00 00 00 00 14 00 00", lines)

    def test_trace_compares_the_access_sequence(self):
        golden = self.report("golden.json", "--trace")
        again = self.report("again.json", "--trace")
        self.assertEqual(run("diff", "--trace", golden, again)[0], 0)
        ptt = self.report("ptt.json", "--trace", "--interface", "ptt")
        status, out, _ = run("diff", "--trace", golden, ptt)
        self.assertEqual(status, 1)
        lines = out.splitlines()
        accesses = lines.index("register accesses (632 -> 576):")
        # The PTT's TPM_LOC_STATE_0 reads locality 0 assigned from the first read on.
        self.assertEqual(lines[accesses + 1:accesses + 3], [
            "  - #0 mmio-read   8  0xfed40000  0x80",
            "  - #1 mmio-read   8  0xfed40000  0x80",
        ])
        self.assertIn("  + #8 mmio-read  32  0xfed30800  0x70000", lines)
        # Without --trace, the same two differ in their messages only.
        status, out, _ = run("diff", golden, ptt)
        self.assertEqual(status, 1)
        self.assertNotIn("register accesses", out)

    def test_reports_that_cannot_be_compared(self):
        golden = self.report("golden.json")
        not_json = self.path("not.json")
        with open(not_json, "w") as file:
            file.write("{")
        status, matrix, _ = run("matrix", "--json", "--tpm-state", "fresh")
        matrix_path = self.write_json("matrix.json", json.loads(matrix))
        with open(golden) as file:
            newer = json.load(file)
        cut = dict(newer)
        newer["schema_version"] = 3
        newer_path = self.write_json("newer.json", newer)
        del cut["messages"]
        cut_path = self.write_json("cut.json", cut)
        not_bytes = json.loads(json.dumps(newer))
        not_bytes["schema_version"] = 2
        not_bytes["commands"][0]["sent"] = "80 01 0"
        not_bytes_path = self.write_json("not_bytes.json", not_bytes)
        cases = [
            (["diff", golden, self.path("missing.json")], "missing.json: cannot be read"),
            (["diff", golden, not_json], "not.json: not JSON"),
            (["diff", matrix_path, golden], "a matrix report, not a boot report"),
            (["diff", golden, newer_path], "schema version 3, this zulsim reads 2"),
            (["diff", golden, cut_path], "not a whole boot report"),
            (["diff", golden, not_bytes_path], "a command's \"80 01 0\" is not bytes"),
            (["diff", "--trace", golden, golden], "has no register trace"),
        ]
        for args, names in cases:
            with self.subTest(names):
                self.assertRefused(args, names)


class Expect(ToolTest):
    def golden(self, *args):
        status, out, _ = run("boot", "--json", *args)
        with open(self.path("golden.json"), "w") as file:
            file.write(out)
        return self.path("golden.json")

    def test_the_same_boot_meets_its_golden(self):
        golden = self.golden("--interface", "fifo")
        status, out, _ = run("boot", "--interface", "fifo", "--expect", golden)
        self.assertEqual(status, 0)
        self.assertNotIn("differs", out)

    def test_a_golden_boot_on_another_interface(self):
        # The same commands and messages over FIFO as over CRB: what differs is
        # the configuration and the number of register accesses.
        golden = self.golden()
        status, out, _ = run("boot", "--interface", "fifo", "--expect", golden)
        self.assertEqual(status, 1)
        self.assertEqual(out[out.index("\nthe boot differs from"):].splitlines()[1:], [
            f"the boot differs from {golden}:",
            "configuration:",
            "  interface: \"crb\" -> \"fifo\"",
            "counts:",
            "  register_accesses: 632 -> 466",
        ])
        status, out, _ = run("boot", "--interface", "fifo", "--expect", golden,
                             "--ignore-setting", "interface,bus_latency_ns")
        self.assertEqual(status, 1)
        self.assertNotIn("configuration:", out)

    def test_a_regression_exits_1_with_the_differences(self):
        golden = self.golden()
        status, out, _ = run("boot", "--fault", "pei.install-ppi", "--expect", golden)
        self.assertEqual(status, 1)
        differences = out[out.index(f"\nthe boot differs from {golden}:\n"):]
        self.assertIn("  skip_tpm_startup_ppi: true -> false\n", differences)

    def test_beside_a_json_report_the_differences_go_to_stderr(self):
        golden = self.golden()
        status, out, err = run("boot", "--fault", "pei.install-ppi", "--expect", golden, "--json")
        self.assertEqual(status, 1)
        self.assertFalse(json.loads(out)["skip_tpm_startup_ppi"])
        self.assertIn("  skip_tpm_startup_ppi: true -> false\n", err)

    def test_expect_with_trace_needs_a_golden_trace(self):
        golden = self.golden()
        self.assertRefused(["boot", "--trace", "--expect", golden], "has no register trace")


if __name__ == "__main__":
    unittest.main()
