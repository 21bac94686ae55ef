"""zulsim as a user runs it, for the tool's Python tests: the program in the
build tree (ZUL_BUILD_DIR), the report schema in the source tree, and a
validator for the schema."""
import json
import os
import subprocess
import tempfile
import unittest

import jsonschema

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
SCHEMA_PATH = os.path.join(SOURCE, "tools", "zulsim", "report.schema.json")
ZULSIM = os.path.join(os.environ.get("ZUL_BUILD_DIR", os.path.join(SOURCE, "build", "gcc-debug")),
                      "tools", "zulsim", "zulsim")

with open(SCHEMA_PATH) as schema_file:
    SCHEMA = json.load(schema_file)
jsonschema.Draft202012Validator.check_schema(SCHEMA)
VALIDATOR = jsonschema.Draft202012Validator(SCHEMA)


def run(*args, stdout=subprocess.PIPE, cwd=None):
    """Runs zulsim with ARGS; returns (exit status, stdout, stderr) as text."""
    done = subprocess.run([ZULSIM, *args], stdout=stdout, stderr=subprocess.PIPE, text=True,
                          cwd=cwd, timeout=280)
    return done.returncode, done.stdout, done.stderr


def run_json(*args, status=0):
    """Runs zulsim with ARGS and --json, which must exit with STATUS (0: every
    invariant held; 1: one broke); returns (exit status, the document)."""
    got, out, err = run(*args, "--json")
    if got != status:
        raise AssertionError(f"zulsim {' '.join(args)} --json exited {got}, not {status}: {err}")
    return got, json.loads(out)


def schema_errors(document):
    return [error.message for error in VALIDATOR.iter_errors(document)]


class ToolTest(unittest.TestCase):
    """A test with a scratch directory of its own."""

    def setUp(self):
        self._scratch = tempfile.TemporaryDirectory()
        self.scratch = self._scratch.name

    def tearDown(self):
        self._scratch.cleanup()

    def path(self, name):
        return os.path.join(self.scratch, name)

    def write_json(self, name, document):
        with open(self.path(name), "w") as out:
            json.dump(document, out)
        return self.path(name)

    def assertRefused(self, args, names, stdout_empty=True):
        """zulsim ARGS exits 2 with one line on stderr that says NAMES."""
        status, out, err = run(*args)
        self.assertEqual(status, 2, f"zulsim {' '.join(args)}: {err}")
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertIn(names, err)
        if stdout_empty:
            self.assertEqual(out, "")
