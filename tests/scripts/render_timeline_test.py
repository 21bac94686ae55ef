"""scripts/render-timeline.py: one line and exit 2, never a traceback, when
matplotlib is missing or the input is not a timeline."""
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCRIPT = os.path.join(SOURCE, "scripts", "render-timeline.py")


class RenderTimelineRefusals(unittest.TestCase):
    def setUp(self):
        self._scratch = tempfile.TemporaryDirectory()
        self.scratch = self._scratch.name

    def tearDown(self):
        self._scratch.cleanup()

    def run_script(self, *args, env=None):
        done = subprocess.run([sys.executable, "-B", SCRIPT, *args], capture_output=True,
                              text=True, env=env, timeout=120)
        return done.returncode, done.stderr

    def test_matplotlib_missing(self):
        # A matplotlib package that fails to import, first on the path, stands
        # for a machine without python3-matplotlib.
        shadow = os.path.join(self.scratch, "matplotlib")
        os.mkdir(shadow)
        with open(os.path.join(shadow, "__init__.py"), "w") as file:
            file.write("raise ModuleNotFoundError(\"No module named 'matplotlib'\")\n")
        timeline = os.path.join(self.scratch, "t.json")
        with open(timeline, "w") as file:
            file.write('{"traceEvents": []}')
        env = dict(os.environ, PYTHONPATH=self.scratch)
        status, err = self.run_script(timeline, os.path.join(self.scratch, "t.png"), env=env)
        self.assertEqual((status, err), (2, "render-timeline.py: matplotlib is missing (Debian "
                                            "package python3-matplotlib)\n"))

    def test_bad_input(self):
        not_json = os.path.join(self.scratch, "not.json")
        with open(not_json, "w") as file:
            file.write("{")
        cases = [
            ([], "usage: render-timeline.py TIMELINE.json OUT.png"),
            ([os.path.join(self.scratch, "missing.json"), "o.png"], "missing.json: not a zulsim timeline"),
            ([not_json, "o.png"], "not.json: not a zulsim timeline"),
        ]
        for args, names in cases:
            with self.subTest(names):
                status, err = self.run_script(*args)
                self.assertEqual(status, 2)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(names, err)


if __name__ == "__main__":
    unittest.main()
