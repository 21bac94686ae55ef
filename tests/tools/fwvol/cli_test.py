"""fwvol's --version and --help in the GNU shape (help2man and the man
pages read them): the version is the project's, every command's help starts
with "Usage:" and shows examples."""
import os
import re
import unittest

from judges import REPO, ToolTest

COMMANDS = ["ffs", "fv", "patch", "setvar", "info"]


class CommandLine(ToolTest):
    def test_version_is_the_projects(self):
        with open(os.path.join(REPO, "CMakeLists.txt")) as f:
            version = re.search(r"project\(ZulTxtTcgPeim VERSION (\S+)", f.read()).group(1)
        done = self.fwvol_ok("--version")
        self.assertEqual(done.stdout, f"fwvol (ZulTxtTcgPeim) {version}\n")

    def test_every_help(self):
        for words in [[]] + [[c] for c in COMMANDS]:
            with self.subTest(words):
                text = self.fwvol_ok(*words, "--help").stdout
                self.assertTrue(text.startswith(f"Usage: fwvol {' '.join(words)}".rstrip()),
                                text[:80])
                examples = text.split("\nExamples:\n", 1)[1].splitlines()
                self.assertTrue(examples and all(line.startswith("  fwvol ") for line in
                                                 examples[:1]), examples)
                self.assertIn("\nOptions:\n", text)


if __name__ == "__main__":
    unittest.main()
