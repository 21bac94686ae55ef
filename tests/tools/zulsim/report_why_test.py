"""The report says why: the entry gate's reason in the verdict and the JSON
for each way the module stays inactive, FIFO and CRB time-outs marked alike
in the text, the JSON and the timeline, each traced access with its
register's name, JUnit test cases with their boot's virtual time, and soak
drawing only from the configurations its filters choose."""
import json
import os
import unittest
import xml.etree.ElementTree as ElementTree

from zulsim_run import ToolTest, run, run_json


class EntryGateReasons(ToolTest):
    # (boot options, entry_gate_reason, the verdict's line)
    CASES = [
        ([], None, "yes"),
        (["--tpm", "none"], "no-tpm", "no (no-tpm): TPM_ACCESS_0 read 0xFF: no TPM at the window"),
        (["--access", "0x01"], "access-invalid",
         "no (access-invalid): TPM_ACCESS_0 never showed tpmRegValidSts in 750 reads of the "
         "access-valid wait (last 0x01)"),
        (["--setup-activation", "0"], "activation-off",
         "no (activation-off): \"Setup\" byte 8 is 0"),
        (["--establishment"], "establishment-set",
         "no (establishment-set): TPM_ACCESS_0 read 0x81: tpmEstablishment set (a measured "
         "launch already happened)"),
        (["--establishment", "--wait-bypass", "1"], None, "yes"),
        (["--fault", "pei.locate-ppi"], "variable-ppi-missing",
         "no (variable-ppi-missing): LocatePpi found no read-only variable PPI (EFI_NOT_FOUND)"),
        (["--fault", "pei.get-variable"], "setup-missing",
         "no (setup-missing): \"Setup\" could not be read: EFI_DEVICE_ERROR"),
        (["--fault", "pei.notify-ppi"], "notify-failed",
         "no (notify-failed): NotifyPpi on the boot-mode PPI returned EFI_OUT_OF_RESOURCES"),
        (["--interface", "fifo", "--fault", "fifo.vanish"], "no-tpm",
         "no (no-tpm): TPM_ACCESS_0 read 0xFF: no TPM at the window"),
    ]

    def test_each_reason_in_the_verdict_and_the_json(self):
        for args, reason, line in self.CASES:
            with self.subTest(" ".join(args)):
                _, report = run_json("boot", *args)
                self.assertEqual(report["entry_gate_reason"], reason)
                self.assertEqual(report["entry_gate_detail"] is None, reason is None)
                status, out, err = run("boot", *args)
                self.assertEqual(status, 0, err)
                self.assertIn("\n  module active:              " + line + "\n", out)


class TimeOutsMarkedAlike(ToolTest):
    # A wait that runs to its limit, on each interface: the text's event, the
    # JSON's event and the timeline's marks name it the same way.
    CASES = [
        (["--interface", "fifo", "--fault", "fifo.burst-stuck-read"],
         "timed out: burstCount (TPM_STS_0 bytes 1-2)"),
        (["--interface", "fifo", "--fault", "fifo.relinquish-ignored"],
         "timed out: activeLocality to clear (TPM_ACCESS_0)"),
        (["--interface", "fifo", "--fault", "fifo.sts-valid-never"],
         "timed out: stsValid, then Expect (TPM_STS_0)"),
        (["--interface", "crb", "--fault", "crb.cmd-ready-stuck"],
         "timed out: tpmIdle (TPM_CRB_CTRL_STS_0)"),
    ]

    def test_text_json_and_timeline(self):
        for args, mark in self.CASES:
            with self.subTest(" ".join(args)):
                timeline = self.path("t.json")
                status, out, err = run("boot", *args, "--timeline", timeline)
                self.assertEqual(status, 0, err)
                self.assertRegex(out, r"\n +[0-9.]+ [mu]?s  timeout " + mark.replace("(", r"\(")
                                 .replace(")", r"\)") + "\n")
                _, report = run_json("boot", *args)
                self.assertIn(mark, [e["text"] for e in report["events"] if e["category"] == "timeout"])
                with open(timeline) as file:
                    events = json.load(file)["traceEvents"]
                self.assertIn(mark, [e["name"] for e in events if e.get("cat") == "timeout"])
                self.assertTrue(any(e.get("cat") == "poll" and e["name"].endswith(" - timed out")
                                    for e in events))

    def test_a_wait_that_ends_in_time_is_not_marked(self):
        for interface in ("fifo", "crb", "ptt"):
            with self.subTest(interface):
                _, report = run_json("boot", "--interface", interface)
                self.assertEqual([e for e in report["events"] if e["category"] == "timeout"], [])


class TraceNamesEachRegister(ToolTest):
    def test_fifo_and_crb_names(self):
        _, report = run_json("boot", "--interface", "fifo", "--trace")
        names = {(a["address"], a["register"]) for a in report["trace"]}
        for address, name in ((0xFED40000, "TPM_ACCESS_0"), (0xFED40018, "TPM_STS_0"),
                              (0xFED40019, "TPM_STS_0+1"), (0xFED40024, "TPM_DATA_FIFO_0"),
                              (0xFED40030, "TPM_INTERFACE_ID_0")):
            self.assertIn((address, name), names)
        _, report = run_json("boot", "--interface", "ptt", "--trace")
        names = {(a["address"], a["register"]) for a in report["trace"]}
        for address, name in ((0xFED40000, "TPM_LOC_STATE_0"), (0xFED40044, "TPM_CRB_CTRL_STS_0"),
                              (0xFED4004C, "TPM_CRB_CTRL_START_0"),
                              (0xFED40080, "TPM_CRB_DATA_BUFFER_0"), (0xFED30800, "PTT status")):
            self.assertIn((address, name), names)
        _, out, _ = run("boot", "--interface", "ptt", "--trace")
        self.assertRegex(out, r"\n +[0-9.]+ us  mmio-write 32  0xfed4004c  0x00000001  "
                              r"TPM_CRB_CTRL_START_0\n")


class JunitTimes(ToolTest):
    def test_each_case_has_its_boots_virtual_time(self):
        status, _, err = run("matrix", "--interface", "crb,fifo", "--boot-mode", "normal",
                             "--tpm-state", "fresh", "--fault", "crb.cmd-ready-stuck",
                             "--junit", self.path("m.xml"))
        self.assertEqual(status, 0, err)
        suite = ElementTree.parse(self.path("m.xml")).getroot().find("testsuite")
        times = {case.get("name"): case.get("time") for case in suite}
        _, crb = run_json("boot", "--interface", "crb", "--fault", "crb.cmd-ready-stuck")
        self.assertEqual(float(times["2.0 crb normal fresh"]), round(crb["virtual_us"] / 1e6, 6))
        self.assertEqual(times["2.0 fifo normal fresh"], "0.000000")  # skipped
        self.assertAlmostEqual(float(suite.get("time")), sum(float(t) for t in times.values()),
                               places=5)
        status, _, err = run("soak", "--boots", "3", "--junit", self.path("s.xml"))
        self.assertEqual(status, 0, err)
        for case in ElementTree.parse(self.path("s.xml")).getroot().find("testsuite").findall(
                "testcase"):
            self.assertGreater(float(case.get("time")), 0)


class SoakFilters(ToolTest):
    def test_boots_come_from_the_chosen_configurations(self):
        status, _, err = run("soak", "--boots", "12", "--seed", "4", "--tpm", "1.2", "--interface",
                             "fifo", "--boot-mode", "s3", "--tpm-state", "s3-saved,s3-lost",
                             "--engine", "scripted", "--junit", self.path("s.xml"))
        self.assertEqual(status, 0, err)
        replays = [case.get("name") for case in
                   ElementTree.parse(self.path("s.xml")).getroot().find("testsuite").findall(
                       "testcase")]
        self.assertEqual(len(replays), 12)
        for replay in replays:
            self.assertRegex(replay, r"^boot \d+: --tpm 1\.2 --interface fifo --boot-mode s3 "
                                     r"--tpm-state s3-(saved|lost) .*--engine scripted")

    def test_filters_refused_in_one_line(self):
        self.assertRefused(["soak", "--interface", "isa"], "--interface")
        self.assertRefused(["soak", "--boot-mode", "s4"], "--boot-mode: 's4' is neither")
        self.assertRefused(["soak", "--engine", "qemu"], "--engine")


if __name__ == "__main__":
    unittest.main()
