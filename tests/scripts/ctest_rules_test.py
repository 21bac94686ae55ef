"""Rules every CTest test keeps, checked on the build's own list of tests:
each has a TIMEOUT (a GoogleTest case that spins would otherwise hold CI for
as long as CI lets it), and a test of a command judges its exit status as well
as its output (cmake/expect_run.py, made here to fire on each)."""
import json
import os
import subprocess
import sys
import unittest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("ZUL_BUILD_DIR", os.path.join(REPO, "build", "gcc-debug"))
EXPECT_RUN = os.path.join(REPO, "cmake", "expect_run.py")


def tests_without_timeout(listing):
    """The names of the tests in a `ctest --show-only=json-v1` listing that have no TIMEOUT."""
    return [test["name"] for test in listing["tests"]
            if not any(p["name"] == "TIMEOUT" and float(p["value"]) > 0
                       for p in test.get("properties", []))]


def expect_run(*args):
    done = subprocess.run([sys.executable, EXPECT_RUN, *args], capture_output=True, text=True)
    return done.returncode, done.stdout


class EveryTestHasATimeout(unittest.TestCase):
    def test_the_builds_tests(self):
        done = subprocess.run(["ctest", "--test-dir", BUILD, "--show-only=json-v1"],
                              capture_output=True, text=True, check=True)
        listing = json.loads(done.stdout)
        self.assertGreater(len(listing["tests"]), 100)
        self.assertEqual(tests_without_timeout(listing), [])

    def test_a_test_without_one_is_named(self):
        listing = {"tests": [
            {"name": "Kept.InTime", "properties": [{"name": "TIMEOUT", "value": 300}]},
            {"name": "Spins.Forever", "properties": [{"name": "LABELS", "value": ["sim"]}]},
            {"name": "Zero.IsNone", "properties": [{"name": "TIMEOUT", "value": 0}]},
            {"name": "No.Properties"}]}
        self.assertEqual(tests_without_timeout(listing),
                         ["Spins.Forever", "Zero.IsNone", "No.Properties"])


class ExpectRunJudgesStatusAndOutput(unittest.TestCase):
    SAYS_OK_EXITS_3 = [sys.executable, "-c", "print('verdict: ok'); raise SystemExit(3)"]

    def test_the_status_and_the_output_expected_pass(self):
        status, _ = expect_run("--status", "3", "--output", "^verdict: ok$", "--",
                               *self.SAYS_OK_EXITS_3)
        self.assertEqual(status, 0)

    def test_the_right_output_with_another_status_fails(self):
        status, out = expect_run("--status", "0", "--output", "verdict: ok", "--",
                                 *self.SAYS_OK_EXITS_3)
        self.assertEqual(status, 1)
        self.assertIn("exit status 3, expected 0", out)

    def test_the_right_status_with_another_output_fails(self):
        status, out = expect_run("--status", "3", "--output", "verdict: broken", "--",
                                 *self.SAYS_OK_EXITS_3)
        self.assertEqual(status, 1)
        self.assertIn("no match for 'verdict: broken'", out)

    def test_every_pattern_must_match(self):
        status, _ = expect_run("--status", "3", "--output", "verdict", "--output", "absent", "--",
                               *self.SAYS_OK_EXITS_3)
        self.assertEqual(status, 1)


if __name__ == "__main__":
    unittest.main()
