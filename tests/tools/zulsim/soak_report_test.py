"""The soak's verdict counts what broke: a soak in which boots break says how
many in its summary line, its JSON (broken_boots and the failures listed) and
its JUnit XML alike, and exits 1; one in which none breaks says 0."""
import re
import unittest
from xml.etree import ElementTree

from zulsim_run import ToolTest, run, run_json

# tpm.reset-after-boot breaks ppi-implies-started in every boot where the
# module installs the PPI; the drawn knobs keep it from doing so in some.
BREAKING = ("soak", "--boots", "12", "--seed", "3", "--jobs", "4", "--fault", "tpm.reset-after-boot")


class BrokenBootsAreCounted(ToolTest):
    def test_json_text_and_junit_agree_on_the_broken_boots(self):
        _, document = run_json(*BREAKING, "--junit", self.path("soak.xml"), status=1)
        failures = document["failures"]
        broken = {failure["boot"] for failure in failures}
        self.assertGreater(len(broken), 0)
        self.assertLess(len(broken), 12)
        self.assertEqual(document["broken_boots"], len(broken))
        for failure in failures:
            self.assertIn("ppi-implies-started", [v["id"] for v in failure["violations"]])
        with open(self.path("soak.xml")) as junit:
            suite = ElementTree.fromstring(junit.read()).find("testsuite")
        self.assertEqual(int(suite.get("failures")), len(broken))

        status, out, _ = run(*BREAKING)
        self.assertEqual(status, 1)
        summary = re.search(r"^soak: seed 3, 12 boots .*, (\d+) broke an invariant$", out, re.M)
        self.assertIsNotNone(summary, out)
        self.assertEqual(int(summary.group(1)), len(broken))
        listed = {int(boot) for boot in re.findall(r"^boot (\d+) broke ppi-implies-started: ", out, re.M)}
        self.assertEqual(listed, broken)

    def test_a_soak_without_a_broken_boot_says_0(self):
        _, document = run_json("soak", "--boots", "6", "--seed", "3")
        self.assertEqual((document["broken_boots"], document["failures"]), (0, []))
        status, out, _ = run("soak", "--boots", "6", "--seed", "3")
        self.assertEqual(status, 0)
        self.assertRegex(out, r"^soak: seed 3, 6 boots .*, 0 broke an invariant\n")


if __name__ == "__main__":
    unittest.main()
