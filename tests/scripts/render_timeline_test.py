"""scripts/render-timeline.py: one line and exit 2, never a traceback, when
matplotlib is missing or the input is not a timeline."""
import os
import stat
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


TIMELINE = ('{"traceEvents": [{"ph": "M", "name": "thread_name", "tid": 1, "args": {"name": "pei"}},'
            ' {"ph": "X", "name": "entry", "cat": "pei", "tid": 1, "ts": 0, "dur": 10}]}')


class RenderTimelineOutputs(unittest.TestCase):
    """The picture is written as every output of ours is: a regular file
    whole, a FIFO in place and never replaced."""

    def setUp(self):
        self._scratch = tempfile.TemporaryDirectory()
        self.scratch = self._scratch.name
        self.timeline = os.path.join(self.scratch, "t.json")
        with open(self.timeline, "w") as file:
            file.write(TIMELINE)

    def tearDown(self):
        self._scratch.cleanup()

    def render(self, target):
        return subprocess.run([sys.executable, "-B", SCRIPT, self.timeline, target],
                              capture_output=True, text=True, timeout=120)

    def test_a_regular_file_is_replaced_whole_and_keeps_its_mode(self):
        target = os.path.join(self.scratch, "t.png")
        with open(target, "w") as file:
            file.write("old")
        os.chmod(target, 0o640)
        done = self.render(target)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(target, "rb") as file:
            self.assertEqual(file.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertEqual(os.stat(target).st_mode & 0o777, 0o640)
        self.assertEqual(sorted(os.listdir(self.scratch)), ["t.json", "t.png"])

    def test_a_fifo_is_written_in_place(self):
        fifo = os.path.join(self.scratch, "picture")
        os.mkfifo(fifo)
        reader = subprocess.Popen(["cat", fifo], stdout=subprocess.PIPE)
        done = self.render(fifo)
        data = reader.communicate(timeout=120)[0]
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(data.startswith(b"\x89PNG"))
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))

    def test_a_directory_or_an_empty_path_is_one_line(self):
        for target, message in [(self.scratch, "is a directory"), ("", "the output path is empty")]:
            with self.subTest(target=target):
                done = self.render(target)
                self.assertEqual(done.returncode, 2)
                self.assertIn(message, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1)


if __name__ == "__main__":
    unittest.main()
