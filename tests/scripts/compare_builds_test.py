"""scripts/compare_builds.py must fire when a build's report differs in any
byte that is not a status's width, and must not fire on the same build twice
or on a status that differs only in where its error bit stands (bit 63 on x64,
bit 31 on IA32). The builds compared are stand-ins: small scripts that run
the real zulsim and doctor its report. The fault knobs it boots are those
zulsim's help lists, each on the boots its scope there names."""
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
sys.path.insert(0, os.path.join(REPO, "scripts"))
import compare_builds  # noqa: E402
BUILD = os.environ.get("ZUL_BUILD_DIR", os.path.join(REPO, "build", "gcc-debug"))
ZULSIM = os.path.join(BUILD, "tools", "zulsim", "zulsim")
ONE_BOOT = "2.0/fifo/normal/fresh"


class CompareBuilds(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="compare-builds-")
        self.addCleanup(shutil.rmtree, self.dir)

    def stand_in(self, name, doctor, help_line=""):
        """A zulsim whose JSON report goes through doctor(report) first, and
        whose boot --help lists HELP_LINE among the fault knobs."""
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(textwrap.dedent(f"""\
                #!{sys.executable}
                import json, subprocess, sys
                done = subprocess.run([{ZULSIM!r}] + sys.argv[1:], capture_output=True)
                if "--help" in sys.argv:
                    text = done.stdout.decode()
                    at = text.index("\\n", text.index("    fifo."))
                    sys.stdout.write(text[:at] + "\\n    " + {help_line!r} + text[at:])
                    sys.exit(done.returncode)
                if done.returncode == 2:             # bad input: passed on as it is
                    sys.stderr.write(done.stderr.decode())
                    sys.exit(2)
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

    def test_a_knob_the_help_lists_is_booted_and_a_refused_boot_fails(self):
        # A knob only the reference's help knows: it is booted (from the help,
        # not from a list), and the reference's refusal compares nothing.
        reference = self.stand_in("new-knob", "", "fifo.brand-new: a knob no list names [fifo only]")
        done = subprocess.run([sys.executable, SCRIPT, reference, ZULSIM, "--only", "fifo.brand-new"],
                              capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn("REFUSED: fifo.brand-new: ", done.stdout)
        self.assertIn("unknown fault 'fifo.brand-new'", done.stdout)
        self.assertIn("0 passed, 1 failed", done.stdout)

    def test_a_name_no_boot_has_is_refused(self):
        done = self.compare(ZULSIM, only="no such boot")
        self.assertEqual(done.returncode, 2)


class KnobBoots(unittest.TestCase):
    """The boots a knob is compared on, from the scope zulsim's help gives it."""

    def test_the_scope_chooses_the_boots(self):
        cases = [
            ("fifo.k", "fifo only", [("fifo.k", ["--interface", "fifo", "--fault", "fifo.k"])]),
            ("crb.k", "crb, ptt only", [("crb.k", ["--interface", "crb", "--fault", "crb.k"])]),
            ("ptt-status.k", "ptt only",
             [("ptt-status.k", ["--interface", "ptt", "--fault", "ptt-status.k"])]),
            ("pei.k", "any boot", [("fifo pei.k", ["--interface", "fifo", "--fault", "pei.k"]),
                                   ("crb pei.k", ["--interface", "crb", "--fault", "pei.k"])]),
            ("tpm.k", "any boot with a TPM",
             [("fifo tpm.k", ["--interface", "fifo", "--fault", "tpm.k"]),
              ("crb tpm.k", ["--interface", "crb", "--fault", "tpm.k"])]),
            ("tpm.k", "TPM 1.2 only",
             [("fifo tpm.k", ["--interface", "fifo", "--tpm", "1.2", "--fault", "tpm.k"]),
              ("crb tpm.k", ["--interface", "crb", "--tpm", "1.2", "--fault", "tpm.k"])]),
            ("tpm.k", "fifo; TPM 2.0; scripted engine only",
             [("tpm.k", ["--interface", "fifo", "--tpm", "2.0", "--fault", "tpm.k",
                         "--engine", "scripted"])]),
            ("cmos.k", "device tests only: no boot reaches it", []),
        ]
        for name, scope, boots in cases:
            with self.subTest(scope=scope):
                self.assertEqual(compare_builds.knob_boots(name, scope), boots)

    def test_a_scope_not_understood_is_refused(self):
        for scope in ["everywhere", "fifo, usb only", "TPM 3.0 only", ""]:
            with self.subTest(scope=scope):
                with self.assertRaises(compare_builds.HelpError):
                    compare_builds.knob_boots("fifo.k", scope)


if __name__ == "__main__":
    unittest.main()
