"""scripts/function-lengths.py: C++ lengths right past what a simpler reader
gets wrong (a nested namespace name, digit separators, a lambda), Python
lengths from the ast, and one line and exit 2 for what it cannot measure."""
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCRIPT = os.path.join(SOURCE, "scripts", "function-lengths.py")

# Long() is lines 4-10, its lambda part of it; an odd number of digit
# separators reads, to a tool that takes them for a character literal, as a
# literal that runs on past Next().
CPP = """namespace outer::inner {
int Small() { return 1; }

long Long() {
  auto f = [] {
    return 1'000'000'000;
  };
  long a = f();
  return a;
}

int Next() {
  int b = 2;
  return b;
}
}  // namespace outer::inner
"""
PY = """def outer():
    def inner():
        return 1
    return inner


def short(): return 2
"""


class FunctionLengths(unittest.TestCase):
    def setUp(self):
        self._scratch = tempfile.TemporaryDirectory()
        self.scratch = self._scratch.name
        for folder, name, text in (("cpp", "x.cpp", CPP), ("py", "y.py", PY)):
            os.mkdir(os.path.join(self.scratch, folder))
            with open(os.path.join(self.scratch, folder, name), "w") as file:
                file.write(text)

    def tearDown(self):
        self._scratch.cleanup()

    def run_script(self, *args, env=None):
        done = subprocess.run([sys.executable, "-B", SCRIPT, *args], capture_output=True,
                              text=True, cwd=self.scratch, env=env, timeout=120)
        return done.returncode, done.stdout, done.stderr

    def test_lengths_of_cpp_and_python_functions(self):
        self.assertEqual(self.run_script("--top", "3", "cpp", "py"), (0, (
            "cpp  7  cpp/x.cpp:4  outer::inner::Long\n"
            "cpp  4  cpp/x.cpp:12  outer::inner::Next\n"
            "cpp  1  cpp/x.cpp:2  outer::inner::Small\n"
            "py  4  py/y.py:1  outer\n"
            "py  2  py/y.py:2  inner\n"
            "py  1  py/y.py:7  short\n"), ""))
        self.assertEqual(self.run_script("cpp")[1], "cpp  7  cpp/x.cpp:4  outer::inner::Long\n")

    def test_what_it_cannot_measure(self):
        no_tools = os.path.join(self.scratch, "empty")
        os.mkdir(no_tools)
        cases = [
            (["nothere"], None, "function-lengths.py: nothere: no such folder\n"),
            (["--top", "0", "cpp"], None, "function-lengths.py: --top must be 1 or more\n"),
            (["cpp"], dict(os.environ, PATH=no_tools),
             "function-lengths.py: ctags is missing (Debian package universal-ctags)\n"),
        ]
        for args, env, message in cases:
            with self.subTest(args):
                self.assertEqual(self.run_script(*args, env=env), (2, "", message))


if __name__ == "__main__":
    unittest.main()
