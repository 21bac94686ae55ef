"""Every output option of zulsim by the same rules: a path that does not
exist or a regular file is written whole (a temporary file beside it,
renamed; the file keeps its mode); a device, a FIFO or standard output (-)
is written in place and never replaced; a symbolic link stands for its
target. A closed pipe or a full disk on any output, stdout included, is exit
2 with one line; an empty path or one that cannot be written is exit 2
before any boot."""
import json
import os
import shutil
import stat
import subprocess
import threading
import unittest

from zulsim_run import ZULSIM, ToolTest, run

# Each output option, with a subcommand small enough to run often, what its
# output starts with and a line of the subcommand's own report.
OUTPUTS = [
    (["boot", "--timeline"], '{"displayTimeUnit"', "  invariants:                 hold"),
    (["matrix", "--interface", "crb", "--boot-mode", "normal", "--tpm-state", "fresh", "--junit"],
     "<?xml", "1 rows: 1 booted, 0 skipped, 0 broke an invariant"),
    (["soak", "--boots", "2", "--junit"], "<?xml", "knobs drawn (boots):"),
]

AS_ROOT = os.geteuid() == 0


def through_fifo(fifo, command):
    """Runs COMMAND (argv) while a reader drains FIFO; returns (the finished
    process, what came through the FIFO)."""
    got = []

    def drain():
        with open(fifo) as file:
            got.append(file.read())

    reader = threading.Thread(target=drain)
    reader.start()
    done = subprocess.run(command, capture_output=True, text=True, timeout=280)
    if reader.is_alive():  # the command never opened it: let the reader go
        os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
    reader.join(60)
    return done, "".join(got)


class OutputKinds(ToolTest):
    def test_a_new_file_and_a_regular_file_are_written_whole(self):
        for args, start, _ in OUTPUTS:
            with self.subTest(args[0]):
                target = self.path("out")
                status, _, err = run(*args, target)
                self.assertEqual(status, 0, err)
                with open(target) as file:
                    self.assertTrue(file.read().startswith(start))
                os.chmod(target, 0o640)
                with open(target, "w") as file:
                    file.write("old")
                inode = os.stat(target).st_ino
                status, _, err = run(*args, target)
                self.assertEqual(status, 0, err)
                info = os.stat(target)
                self.assertNotEqual(info.st_ino, inode)  # replaced by a rename
                self.assertEqual(stat.S_IMODE(info.st_mode), 0o640)
                self.assertEqual(sorted(os.listdir(self.scratch)), ["out"])
                os.remove(target)

    def test_a_fifo_is_written_in_place(self):
        for args, start, _ in OUTPUTS:
            with self.subTest(args[0]):
                fifo = self.path("fifo")
                os.mkfifo(fifo)
                done, got = through_fifo(fifo, [ZULSIM, *args, fifo])
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertTrue(got.startswith(start), got[:80])
                self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
                os.remove(fifo)

    def test_a_symbolic_link_stands_for_its_target(self):
        for args, start, _ in OUTPUTS:
            with self.subTest(args[0]):
                os.mkdir(self.path("d"))
                target = self.path("d/target")
                with open(target, "w") as file:
                    file.write("old")
                os.symlink("d/target", self.path("link"))
                os.symlink("d/new", self.path("dangling"))
                for link, written in (("link", target), ("dangling", self.path("d/new"))):
                    status, _, err = run(*args, self.path(link))
                    self.assertEqual(status, 0, err)
                    self.assertTrue(os.path.islink(self.path(link)))
                    with open(written) as file:
                        self.assertTrue(file.read().startswith(start))
                self.assertEqual(sorted(os.listdir(self.path("d"))), ["new", "target"])
                shutil.rmtree(self.path("d"))
                os.remove(self.path("link"))
                os.remove(self.path("dangling"))

    def test_dash_is_standard_output_and_the_report_moves_to_stderr(self):
        for args, start, report in OUTPUTS:
            with self.subTest(args[0]):
                status, out, err = run(*args, "-")
                self.assertEqual(status, 0, err)
                self.assertTrue(out.startswith(start), out[:80])
                self.assertIn(report + "\n", err)  # the report, on stderr
                self.assertEqual(os.listdir(self.scratch), [])
        status, out, _ = run("boot", "--json", "--timeline", "-")
        self.assertEqual(status, 0)
        self.assertIn("traceEvents", json.loads(out))

    @unittest.skipUnless(AS_ROOT, "mknod needs root")
    def test_a_device_node_is_written_in_place_and_never_replaced(self):
        for args, _, _ in OUTPUTS:
            with self.subTest(args[0]):
                null = self.path("null")
                full = self.path("full")
                try:
                    os.mknod(null, 0o666 | stat.S_IFCHR, os.makedev(1, 3))  # /dev/null's numbers
                    os.mknod(full, 0o666 | stat.S_IFCHR, os.makedev(1, 7))  # /dev/full's
                except PermissionError:
                    self.skipTest("this root may not make device nodes (a container without "
                                  "CAP_MKNOD)")
                status, _, err = run(*args, null)
                self.assertEqual((status, err), (0, ""))
                status, _, err = run(*args, full)
                self.assertEqual(status, 2)
                self.assertEqual(err, f"zulsim: cannot write {full}: No space left on device\n")
                for node, numbers in ((null, (1, 3)), (full, (1, 7))):
                    info = os.lstat(node)
                    self.assertTrue(stat.S_ISCHR(info.st_mode), node)
                    self.assertEqual((os.major(info.st_rdev), os.minor(info.st_rdev)), numbers)
                self.assertEqual(sorted(os.listdir(self.scratch)), ["full", "null"])
                os.remove(null)
                os.remove(full)


class PathsThatCannotBeWritten(ToolTest):
    def test_empty_paths_are_refused(self):
        for args, _, _ in OUTPUTS:
            with self.subTest(args[0]):
                self.assertRefused([*args, ""], args[-1] + ": needs a file name")
        self.assertRefused(["boot", "--expect", ""], "--expect: needs a file name")

    def test_a_read_only_directory(self):
        # Root writes anywhere: the run drops to nobody for this one.
        directory = self.path("ro")
        os.mkdir(directory)
        fifo = os.path.join(directory, "fifo")
        os.mkfifo(fifo)
        os.chmod(fifo, 0o666)
        os.chmod(directory, 0o555)
        os.chmod(self.scratch, 0o755)
        prefix = []
        if AS_ROOT:
            prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
            if subprocess.run([*prefix, ZULSIM, "--version"], capture_output=True).returncode != 0:
                self.skipTest("nobody cannot run " + ZULSIM)
        for args, start, _ in OUTPUTS:
            with self.subTest(args[0]):
                target = os.path.join(directory, "out")
                done = subprocess.run([*prefix, ZULSIM, *args, target], capture_output=True,
                                      text=True, timeout=280)
                self.assertEqual((done.returncode, done.stdout), (2, ""))
                self.assertEqual(done.stderr, f"zulsim: {args[-1]}: cannot write '{target}': "
                                              f"directory '{directory}' is not writable\n")
                # A FIFO in it needs no write on the directory: written in place.
                done, got = through_fifo(fifo, [*prefix, ZULSIM, *args, fifo])
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertTrue(got.startswith(start), got[:80])
                self.assertEqual(os.listdir(directory), ["fifo"])

    def test_a_loop_of_links(self):
        os.symlink("b", self.path("a"))
        os.symlink("a", self.path("b"))
        self.assertRefused(["boot", "--timeline", self.path("a")],
                           "--timeline: cannot write '" + self.path("a") + "': too many levels")


class ClosedPipes(unittest.TestCase):
    CASES = [
        ["boot", "--trace", "--json"],
        ["boot", "--trace"],
        ["boot", "--timeline", "-"],
        ["matrix", "--interface", "crb", "--tpm-state", "fresh", "--json"],
        ["soak", "--boots", "2", "--junit", "-"],
    ]

    def test_exit_2_with_one_line(self):
        for args in self.CASES:
            with self.subTest(" ".join(args)):
                # As `zulsim ... | head -c10` leaves it once head is gone.
                read_end, write_end = os.pipe()
                os.close(read_end)
                child = subprocess.Popen([ZULSIM, *args], stdout=write_end,
                                         stderr=subprocess.PIPE)
                os.close(write_end)
                err = child.stderr.read().decode()
                status = child.wait(280)
                self.assertEqual(status, 2)
                self.assertEqual(err.splitlines()[-1], "zulsim: cannot write the output: Broken pipe")
                if "-" not in args:  # with -, the report went to stderr first
                    self.assertEqual(len(err.splitlines()), 1, err)


if __name__ == "__main__":
    unittest.main()
