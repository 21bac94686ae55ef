"""matrix --junit and soak --junit: JUnit XML as CI consumers read it (the
rules below, those of the common JUnit schema), one test case per row or
boot, the replay command in each failure; and the rules themselves fire on
documents that break them."""
import unittest
import xml.etree.ElementTree as ElementTree

from zulsim_run import ToolTest, run


def junit_problems(text):
    """What breaks the JUnit rules in TEXT: a <testsuites> root holding
    <testsuite> elements with name, tests, failures, errors and skipped counts
    that add up, and before its test cases at most one <properties> of
    <property> elements with name and value; each <testcase> with name and
    classname, holding at most one <failure> (with message and type) or
    <skipped>."""
    try:
        root = ElementTree.fromstring(text)
    except ElementTree.ParseError as error:
        return [f"not XML: {error}"]
    problems = []
    if root.tag != "testsuites":
        return [f"root is <{root.tag}>, not <testsuites>"]
    for suite in root:
        if suite.tag != "testsuite":
            problems.append(f"<{suite.tag}> in <testsuites>")
            continue
        for attribute in ("name", "tests", "failures", "errors", "skipped"):
            if attribute not in suite.attrib:
                problems.append(f"testsuite without {attribute}")
        cases = list(suite)
        if cases and cases[0].tag == "properties":
            for prop in cases.pop(0):
                if prop.tag != "property" or not prop.get("name") or prop.get("value") is None:
                    problems.append(f"<{prop.tag}> in <properties> without name or value")
        failed = skipped = 0
        for case in cases:
            if case.tag != "testcase":
                problems.append(f"<{case.tag}> in <testsuite>")
                continue
            if not case.get("name") or not case.get("classname"):
                problems.append("testcase without name or classname")
            outcomes = [child.tag for child in case]
            if len(outcomes) > 1 or any(tag not in ("failure", "skipped") for tag in outcomes):
                problems.append(f"testcase {case.get('name')} holds {outcomes}")
            for failure in case.findall("failure"):
                failed += 1
                if not failure.get("message") or not failure.get("type"):
                    problems.append(f"failure without message or type in {case.get('name')}")
            skipped += len(case.findall("skipped"))
        counted = {"tests": len(cases), "failures": failed, "skipped": skipped, "errors": 0}
        for attribute, count in counted.items():
            if suite.get(attribute) != str(count):
                problems.append(f"testsuite {attribute}={suite.get(attribute)}, counted {count}")
    return problems


class TheRulesFire(unittest.TestCase):
    GOOD = ('<testsuites><testsuite name="s" tests="1" failures="1" errors="0" skipped="0">'
            '<testcase name="a" classname="s"><failure message="m" type="t">x</failure></testcase>'
            '</testsuite></testsuites>')

    def test_a_sound_document_passes(self):
        self.assertEqual(junit_problems(self.GOOD), [])

    def test_each_broken_rule_is_found(self):
        broken = [
            self.GOOD[:-5],
            self.GOOD.replace("testsuites>", "results>"),
            self.GOOD.replace(' tests="1"', ' tests="2"'),
            self.GOOD.replace(' skipped="0"', ''),
            self.GOOD.replace(' classname="s"', ''),
            self.GOOD.replace(' type="t"', ''),
            self.GOOD.replace('</failure>', '</failure><skipped/>'),
            self.GOOD.replace('<testcase', '<properties><property name="p"/></properties><testcase'),
            self.GOOD.replace('</testcase>', '</testcase><properties/>'),
        ]
        for text in broken:
            with self.subTest(text):
                self.assertNotEqual(junit_problems(text), [])


class MatrixJunit(ToolTest):
    def junit(self, *args):
        status, _, err = run("matrix", "--junit", self.path("m.xml"), *args)
        with open(self.path("m.xml")) as file:
            text = file.read()
        self.assertEqual(junit_problems(text), [])
        return status, ElementTree.fromstring(text).find("testsuite")

    def test_a_case_per_row_with_rows_a_fault_does_not_fit_skipped(self):
        status, suite = self.junit("--fault", "fifo.vanish", "--tpm-state", "fresh,started")
        self.assertEqual(status, 0)
        # 2.0 x 3 interfaces + 1.2 x FIFO, x 2 boot modes x 2 states; the fault
        # fits only the FIFO rows.
        self.assertEqual((suite.get("tests"), suite.get("skipped"), suite.get("failures")),
                         ("16", "8", "0"))
        names = [case.get("name") for case in suite]
        self.assertEqual(names[:4], ["2.0 fifo normal fresh", "2.0 fifo normal started",
                                     "2.0 fifo s3 fresh", "2.0 fifo s3 started"])
        skipped = suite.find("testcase[@name='2.0 crb normal fresh']/skipped")
        self.assertEqual(skipped.get("message"),
                         "'fifo.vanish' does not apply to --interface crb (only to fifo)")

    def test_each_failure_names_its_invariant_and_replay(self):
        status, suite = self.junit("--fault", "tpm.reset-after-boot", "--tpm-state", "fresh",
                                   "--interface", "crb", "--boot-mode", "normal")
        self.assertEqual(status, 1)
        failure = suite.find("testcase/failure")
        self.assertEqual(failure.get("type"), "ppi-implies-started")
        self.assertTrue(failure.get("message").startswith("ppi-implies-started: "))
        self.assertIn("replay: zulsim boot --tpm 2.0 --interface crb --boot-mode normal "
                      "--tpm-state fresh --fault tpm.reset-after-boot\n", failure.text)


class SoakJunit(ToolTest):
    def test_a_case_per_boot_each_failure_with_its_replay(self):
        status, _, _ = run("soak", "--boots", "4", "--seed", "9", "--fault", "tpm.reset-after-boot",
                           "--junit", self.path("s.xml"))
        with open(self.path("s.xml")) as file:
            text = file.read()
        self.assertEqual(junit_problems(text), [])
        suite = ElementTree.fromstring(text).find("testsuite")
        self.assertEqual(suite.get("tests"), "4")
        self.assertEqual([case.get("name").split(":")[0] for case in suite.findall("testcase")],
                         ["boot 0", "boot 1", "boot 2", "boot 3"])
        # The soak's settings, which zulsim merge compares between shards.
        self.assertEqual({p.get("name"): p.get("value") for p in suite.find("properties")},
                         {"seed": "9", "boots": "4", "max_faults": "2", "allow_clean": "false",
                          "faults": "tpm.reset-after-boot", "engine": "libtpms",
                          "filters": '{"boot_mode":[],"interface":[],"tpm":[],"tpm_state":[]}'})
        for case in suite.findall("testcase"):
            failure = case.find("failure")
            if failure is not None:
                self.assertIn("replay: zulsim boot --tpm ", failure.text)
        self.assertEqual(status, 1 if suite.get("failures") != "0" else 0)


if __name__ == "__main__":
    unittest.main()
