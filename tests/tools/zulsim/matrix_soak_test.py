"""matrix and soak do what they say: the filters choose the rows, real-part
combinations by default, a fault knob skips the rows it does not fit, every
soak boot carries a fault unless clean ones are allowed, the knobs drawn are
counted, and --jobs N prints byte for byte what one job prints."""
import json
import unittest

from zulsim_run import ToolTest, run, run_json


def rows(document):
    return [(r["tpm"], r["interface"], r["boot_mode"], r["tpm_state"]) for r in document["rows"]]


class MatrixRows(ToolTest):
    def test_filters_choose_the_rows(self):
        _, document = run_json("matrix", "--tpm", "2.0", "--interface", "fifo", "--boot-mode", "s3",
                               "--tpm-state", "fresh", "--tpm-state", "s3-saved")
        self.assertEqual(rows(document), [("2.0", "fifo", "s3", "fresh"),
                                          ("2.0", "fifo", "s3", "s3-saved")])

    def test_real_parts_by_default_every_combination_on_request(self):
        _, default = run_json("matrix", "--tpm-state", "fresh", "--boot-mode", "normal")
        self.assertEqual(rows(default), [("2.0", "fifo", "normal", "fresh"),
                                         ("2.0", "crb", "normal", "fresh"),
                                         ("2.0", "ptt", "normal", "fresh"),
                                         ("1.2", "fifo", "normal", "fresh")])
        _, every = run_json("matrix", "--tpm-state", "fresh", "--boot-mode", "normal",
                            "--all-combinations")
        self.assertEqual(rows(every)[4:], [("1.2", "crb", "normal", "fresh"),
                                           ("1.2", "ptt", "normal", "fresh")])

    def test_the_whole_default_matrix(self):
        status, out, _ = run("matrix")
        self.assertEqual(status, 0)
        self.assertTrue(out.endswith("\n40 rows: 40 booted, 0 skipped, 0 broke an invariant\n"))

    def test_a_fault_acts_on_the_rows_it_fits(self):
        _, document = run_json("matrix", "--fault", "crb.start-stuck", "--tpm-state", "fresh",
                               "--boot-mode", "normal", "--bus-latency-ns", "0")
        self.assertEqual(document["summary"], {"rows": 4, "booted": 2, "skipped": 2, "broken": 0})
        by_interface = {(r["tpm"], r["interface"]): r for r in document["rows"]}
        self.assertIsNotNone(by_interface[("2.0", "fifo")]["skipped"])
        self.assertIsNotNone(by_interface[("1.2", "fifo")]["skipped"])
        for interface in ("crb", "ptt"):
            row = by_interface[("2.0", interface)]
            self.assertIsNone(row["skipped"])
            self.assertFalse(row["skip_tpm_startup_ppi"])  # START never clears: nothing answered
            self.assertTrue(row["replay"].endswith(" --fault crb.start-stuck --bus-latency-ns 0"))


class SoakDraws(ToolTest):
    def test_every_boot_carries_a_fault(self):
        _, document = run_json("soak", "--boots", "12", "--seed", "4", "--jobs", "4")
        self.assertEqual(document["clean_boots"], 0)
        self.assertNotIn("(none)", document["plans"])
        self.assertEqual(sum(document["plans"].values()), 12)
        drawn = sum(document["knobs_drawn"].values())
        self.assertGreaterEqual(drawn, 12)
        self.assertLessEqual(drawn, 24)  # at most --max-faults 2 each

    def test_clean_boots_only_when_allowed(self):
        _, document = run_json("soak", "--boots", "12", "--seed", "4", "--allow-clean",
                               "--max-faults", "1", "--jobs", "4")
        self.assertGreater(document["clean_boots"], 0)
        self.assertEqual(document["plans"].get("(none)"), document["clean_boots"])

    def test_every_drawable_knob_is_counted_and_forced_ones_apart(self):
        _, document = run_json("soak", "--boots", "6", "--seed", "4", "--jobs", "3",
                               "--fault", "fifo.vanish")
        self.assertIn("crb.start-stuck", document["knobs_drawn"])
        self.assertNotIn("tpm.reset-after-boot", document["knobs_drawn"])  # breaks invariants
        self.assertNotIn("rtc.update-in-progress", document["knobs_drawn"])  # no boot reaches it
        carried = sum(boots for plan, boots in document["plans"].items()
                      if "fifo.vanish" in plan.split("+"))
        self.assertEqual(document["forced_faults"]["fifo.vanish"], carried)
        self.assertGreater(carried, 0)


class JobsGiveTheSameOutput(ToolTest):
    CASES = [
        ["matrix"],
        ["matrix", "--json", "--fault", "fifo.burst-fixed-8"],
        ["soak", "--boots", "10", "--seed", "11"],
        ["soak", "--boots", "10", "--seed", "11", "--json"],
    ]

    def test_byte_for_byte(self):
        for args in self.CASES:
            with self.subTest(" ".join(args)):
                one = run(*args, "--junit", self.path("one.xml"))
                many = run(*args, "--jobs", "4", "--junit", self.path("many.xml"))
                self.assertEqual(one[:2], many[:2])
                with open(self.path("one.xml")) as a, open(self.path("many.xml")) as b:
                    self.assertEqual(a.read(), b.read())


if __name__ == "__main__":
    unittest.main()
