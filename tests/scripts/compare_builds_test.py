"""scripts/compare_builds.py must fire when a build's report differs in any
byte that is not a status's width, and must not fire on the same build twice
or on a status that differs only in where its error bit stands (bit 63 on x64,
bit 31 on IA32). The builds compared are stand-ins: small scripts that run
the real zulsim and doctor its report."""
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap
import unittest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(REPO, "scripts", "compare_builds.py")
BUILD = os.environ.get("ZUL_BUILD_DIR", os.path.join(REPO, "build", "gcc-debug"))
ZULSIM = os.path.join(BUILD, "tools", "zulsim", "zulsim")
ONE_BOOT = "2.0/fifo/normal/fresh"


class CompareBuilds(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="compare-builds-")
        self.addCleanup(shutil.rmtree, self.dir)

    def stand_in(self, name, doctor):
        """A zulsim whose JSON report goes through doctor(report) first."""
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(textwrap.dedent(f"""\
                #!{sys.executable}
                import json, subprocess, sys
                done = subprocess.run([{ZULSIM!r}] + sys.argv[1:], capture_output=True)
                report = json.loads(done.stdout)
                {doctor}
                sys.stdout.write(json.dumps(report, indent=2))
                sys.exit(done.returncode)
                """))
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        return path

    def compare(self, other, only=ONE_BOOT):
        return subprocess.run([sys.executable, SCRIPT, ZULSIM, other, "--only", only],
                              capture_output=True, text=True, timeout=300)

    def test_the_same_build_twice_does_not_differ(self):
        done = self.compare(ZULSIM)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("1 passed, 0 failed", done.stdout)

    def test_one_register_value_changed_in_the_trace_is_a_difference(self):
        other = self.stand_in("one-value", 'report["trace"][-1]["value"] ^= 1')
        done = self.compare(other)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn(f"DIFFERS: {ONE_BOOT}", done.stdout)
        self.assertIn("0 passed, 1 failed", done.stdout)

    def test_a_message_changed_is_a_difference(self):
        other = self.stand_in("message", 'report["messages"][0]["text"] += " "')
        self.assertEqual(self.compare(other).returncode, 1)

    def test_a_status_only_in_its_ia32_width_is_the_same(self):
        # EFI_OUT_OF_RESOURCES as the IA32 build returns it (0x80000009);
        # the reference (x64) says 0x8000000000000009.
        other = self.stand_in("ia32-status", 'report["entry_status"] = 0x80000009')
        done = self.compare(other, only="fifo pei.notify-ppi")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_a_status_with_another_code_is_a_difference(self):
        other = self.stand_in("other-status", 'report["entry_status"] = 0x8000000A')
        self.assertEqual(self.compare(other, only="fifo pei.notify-ppi").returncode, 1)

    def test_a_name_no_boot_has_is_refused(self):
        done = self.compare(ZULSIM, only="no such boot")
        self.assertEqual(done.returncode, 2)


if __name__ == "__main__":
    unittest.main()
