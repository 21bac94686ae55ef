"""Outputs never clobber: a regular file (or a path with nothing there yet) is
written whole through a temporary file beside it, renamed; anything else is
written in place and never replaced: a FIFO, a device, a symbolic link (its
target, by the same rules), "-" for standard output. A closed pipe, a full
device, an empty path, a directory or one where no temporary file can be
made is exit 2 with one line, and leaves nothing behind."""
import os
import shutil
import stat
import subprocess
import sys
import threading
import unittest

from judges import (FWVOL, MODULE_EFI, MODULE_FFS, MODULE_GUID, OVMF_CODE, OVMF_PEI_VOLUME,
                    OVMF_VARS, SETUP_GUID, ToolTest, fwvol, need)

NOBODY = 65534


def commands(output):
    """Every command that writes, writing to output."""
    return {
        "ffs": ["ffs", "--pe", MODULE_EFI, "--guid", MODULE_GUID, "-o", output],
        "fv": ["fv", "--size", "0x10000", "-o", output, MODULE_FFS],
        "setvar": ["setvar", OVMF_VARS, "-o", output, "--name", "Setup", "--guid", SETUP_GUID,
                   "--size", "16"],
    }


class Outputs(ToolTest):
    def expected(self, name):
        """What the command writes, as it writes it to a new regular file."""
        path = self.path(f"expected-{name}")
        self.fwvol_ok(*commands(path)[name])
        return self.read(path)

    def assert_no_leftovers(self, directory):
        self.assertEqual([n for n in os.listdir(directory) if n.startswith(".fwvol-")], [])

    def test_a_regular_file_is_replaced_whole_keeping_its_permissions(self):
        for name in commands(""):
            with self.subTest(name):
                path = self.write(f"old-{name}", b"old content")
                os.chmod(path, 0o640)
                inode = os.stat(path).st_ino
                self.fwvol_ok(*commands(path)[name])
                self.assertEqual(self.read(path), self.expected(name))
                self.assertNotEqual(os.stat(path).st_ino, inode, "written in place, not renamed")
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o640)
                self.assert_no_leftovers(self.dir)

    def test_a_symbolic_link_is_followed_and_stays(self):
        os.mkdir(self.path("elsewhere"))
        for name in commands(""):
            with self.subTest(name):
                target = self.write(f"elsewhere/target-{name}", b"old")
                link = self.path(f"link-{name}")
                os.symlink(target, link)
                dangling = self.path(f"dangling-{name}")
                os.symlink(self.path(f"elsewhere/new-{name}"), dangling)
                for path in (link, dangling):
                    self.fwvol_ok(*commands(path)[name])
                    self.assertTrue(os.path.islink(path))
                self.assertEqual(self.read(target), self.expected(name))
                self.assertEqual(self.read(self.path(f"elsewhere/new-{name}")),
                                 self.expected(name))
                self.assert_no_leftovers(self.path("elsewhere"))
                self.assert_no_leftovers(self.dir)

    def test_patch_through_a_symbolic_link(self):
        need(OVMF_CODE, "bash scripts/install-deps.sh installs ovmf")
        target = self.write("image.fd", b"old")
        os.symlink(target, self.path("link.fd"))
        self.fwvol_ok("patch", OVMF_CODE, "-o", self.path("link.fd"), "--volume-of",
                      OVMF_PEI_VOLUME, "--insert", MODULE_FFS)
        self.assertTrue(os.path.islink(self.path("link.fd")))
        self.assertEqual(len(self.read(target)), os.path.getsize(OVMF_CODE))

    def test_a_fifo_is_written_in_place(self):
        for name in commands(""):
            with self.subTest(name):
                fifo = self.path(f"fifo-{name}")
                os.mkfifo(fifo)
                got = []
                reader = threading.Thread(target=lambda: got.append(self.read(fifo)),
                                          daemon=True)
                reader.start()
                done = fwvol(*commands(fifo)[name])
                if reader.is_alive() and stat.S_ISFIFO(os.stat(fifo).st_mode):
                    try:  # a reader still waiting for a writer goes
                        os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
                    except OSError:
                        pass
                reader.join(10)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))
                self.assertEqual(got, [self.expected(name)])
                self.assert_no_leftovers(self.dir)

    def test_standard_output(self):
        for name in commands(""):
            with self.subTest(name):
                done = subprocess.run([sys.executable, FWVOL, *commands("-")[name]],
                                      capture_output=True)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout, self.expected(name))
                self.assertFalse(os.path.exists("-"))

    def test_a_closed_pipe_is_exit_2(self):
        need(OVMF_CODE, "bash scripts/install-deps.sh installs ovmf")
        for what, args in [("fv -o -", ["fv", "--size", "0x100000", "-o", "-", MODULE_FFS]),
                           ("info", ["info", OVMF_CODE])]:  # both more than a pipe holds
            with self.subTest(what):
                read, write = os.pipe()
                os.close(read)
                done = subprocess.run([sys.executable, FWVOL, *args], stdout=write,
                                      stderr=subprocess.PIPE, text=True)
                os.close(write)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(done.stderr.splitlines(),
                                 [f"fwvol {args[0]}: cannot write standard output: Broken pipe"])

    def test_a_full_device_is_exit_2(self):
        # As root, a tool that replaced what it writes to would replace the
        # machine's /dev/full: root's run uses a node of its own (below).
        if os.geteuid() == 0:
            self.skipTest("root writes to a device node of the test's own instead")
        line = self.assert_refused(["fv", "-o", "/dev/full", MODULE_FFS], "/dev/full",
                                   self.path("unused"), status=2)
        self.assertEqual(line, "fwvol fv: cannot write /dev/full: No space left on device")
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/full").st_mode))

    def test_a_device_node_of_our_own(self):
        if os.geteuid() != 0:
            self.skipTest("mknod needs root")
        null, full = self.path("null"), self.path("full")
        try:
            os.mknod(null, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
            os.mknod(full, 0o666 | stat.S_IFCHR, os.makedev(1, 7))
        except PermissionError:
            self.skipTest("this machine does not let root make device nodes")
        self.fwvol_ok("fv", "-o", null, MODULE_FFS)
        # A symbolic link to a device: the device written, neither replaced.
        os.symlink(null, self.path("to-null"))
        self.fwvol_ok("fv", "-o", self.path("to-null"), MODULE_FFS)
        self.assertTrue(os.path.islink(self.path("to-null")))
        done = fwvol("fv", "-o", full, MODULE_FFS)
        self.assertEqual((done.returncode, done.stderr.strip()),
                         (2, f"fwvol fv: cannot write {full}: No space left on device"))
        for node in (null, full):
            self.assertTrue(stat.S_ISCHR(os.stat(node).st_mode), f"{node} was replaced")
        self.assert_no_leftovers(self.dir)

    def test_a_full_disk(self):
        # A file system of 16 KiB of our own, as root: the volume (64 KiB)
        # does not fit beside the file it would replace.
        if os.geteuid() != 0:
            self.skipTest("mounting a small file system needs root")
        disk = self.path("disk")
        os.mkdir(disk)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", disk],
                          capture_output=True).returncode != 0:
            self.skipTest("this machine does not let root mount a tmpfs")
        self.addCleanup(subprocess.run, ["umount", disk], capture_output=True)
        old = os.path.join(disk, "out.fv")
        with open(old, "wb") as f:
            f.write(b"sentinel")
        done = fwvol("fv", "--size", "0x10000", "-o", old, MODULE_FFS)
        self.assertEqual((done.returncode, done.stderr),
                         (2, f"fwvol fv: cannot write {old}: No space left on device\n"))
        self.assertEqual(os.listdir(disk), ["out.fv"])
        self.assertEqual(self.read(old), b"sentinel")

    def test_paths_that_cannot_be_written(self):
        os.mkdir(self.path("a directory"))
        cases = [
            ("empty", "", "fwvol fv: error: argument -o: empty output path"),
            ("a directory", self.path("a directory"), "it is a directory"),
            ("in no directory", self.path("nowhere/out.fv"), "No such file or directory"),
        ]
        for what, path, message in cases:
            with self.subTest(what):
                self.assert_refused(["fv", "-o", path, MODULE_FFS], message,
                                    self.path("sentinel"), status=2)

    def test_a_read_only_directory(self):
        # As root, permissions do not stop a write: the tool then runs as
        # nobody, who may read the inputs but not write the directory.
        os.chmod(self.dir, 0o755)
        locked = self.path("locked")
        os.mkdir(locked)
        old = self.write("locked/out.fv", b"sentinel")
        os.chmod(old, 0o666)
        os.chmod(locked, 0o555)
        self.addCleanup(os.chmod, locked, 0o755)
        user = NOBODY if os.geteuid() == 0 else None
        # The tool and its input from where nobody may read them, whatever
        # the permissions of the tree the tests run in.
        tool = os.path.join(self.dir, "tool")
        shutil.copytree(os.path.dirname(FWVOL), tool)
        module = self.write("module.ffs", self.read(MODULE_FFS))
        os.chmod(module, 0o644)
        for path in (old, self.path("locked/new.fv")):
            with self.subTest(path):
                done = subprocess.run([sys.executable, "-B", os.path.join(tool, "fwvol"), "fv",
                                       "-o", path, module],
                                      capture_output=True, text=True, user=user)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn(f"cannot write {path}: no temporary file in {locked} "
                              "(Permission denied)", done.stderr)
                self.assertEqual(sorted(os.listdir(locked)), ["out.fv"])
                self.assertEqual(self.read(old), b"sentinel")


if __name__ == "__main__":
    unittest.main()
