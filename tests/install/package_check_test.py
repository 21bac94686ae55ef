#!/usr/bin/python3
"""The package check made to fire: the package the build made, with one piece
taken out or broken at a time, rebuilt with dpkg-deb, fails the check with a
line naming what is wrong.

    package_check_test.py PACKAGE.deb CHECK_ARGUMENTS...

(the arguments package_check.py takes beside --deb)."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = sys.argv[1] if len(sys.argv) > 1 else ""
CHECK_ARGS = sys.argv[2:]
SHARE = "usr/share/zultxttcgpeim"


def remove(relative):
    def change(root):
        os.unlink(os.path.join(root, relative))
    return change


def edit(relative, old, new, count=1):
    def change(root):
        path = os.path.join(root, relative)
        with open(path) as f:
            text = f.read()
        assert old in text, f"{old!r} not in {relative}"
        with open(path, "w") as f:
            f.write(text.replace(old, new, count))
    return change


def write(relative, text, mode=0o755):
    def change(root):
        path = os.path.join(root, relative)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
    return change


def flip_byte(relative, offset):
    def change(root):
        with open(os.path.join(root, relative), "r+b") as f:
            f.seek(offset)
            byte = f.read(1)[0]
            f.seek(offset)
            f.write(bytes([byte ^ 0x01]))
    return change


def control(field, value):
    def change(root):
        path = os.path.join(root, "DEBIAN/control")
        with open(path) as f:
            text = f.read()
        text, n = re.subn(rf"^{field}: .*$", f"{field}: {value}", text, flags=re.M)
        assert n == 1
        with open(path, "w") as f:
            f.write(text)
    return change


def drop_dependency(name):
    def change(root):
        path = os.path.join(root, "DEBIAN/control")
        with open(path) as f:
            text = f.read()
        line = re.search(r"^Depends: (.*)$", text, re.M).group(1)
        kept = [d for d in line.split(", ") if not d.startswith(name)]
        assert len(kept) < len(line.split(", "))
        with open(path, "w") as f:
            f.write(text.replace(line, ", ".join(kept)))
    return change


def drop_option_word(relative, branch, word):
    """Takes WORD out of the option list of the completion's BRANCH."""
    def change(root):
        path = os.path.join(root, relative)
        with open(path) as f:
            text = f.read()
        start = text.index(f"\n        {branch})\n")
        # The branch ends at its own ";;" (a nested case of its own, deeper
        # in, ends with ";;" too).
        found = re.compile(r";;\n        (?! )").search(text, start + 1)
        end = found.start() if found else len(text)
        part = text[start:end]
        assert f" {word} " in part or f" {word}'" in part
        changed = part.replace(f" {word} ", " ").replace(f" {word}'", "'")
        with open(path, "w") as f:
            f.write(text[:start] + changed + text[end:])
    return change


# (what is changed, the change, a part of the line the check must print)
CASES = [
    ("zulsim missing", remove("usr/bin/zulsim"), "missing: bin/zulsim"),
    ("zulsim that boots nothing", write("usr/bin/zulsim", "#!/bin/sh\nexit 0\n"),
     "zulsim boot: exit 0, no CLEAR accepted"),
    ("a module of fwvol's library missing", remove(f"{SHARE}/fwvol/fwvollib/info.py"),
     "fwvol info ZulTxtTcgPeim.ffs: exit 1"),
    ("fwvol run by whatever python3 is on PATH",
     edit("usr/bin/fwvol", "#!/usr/bin/python3", "#!/usr/bin/env python3"),
     "bin/fwvol: shebang '#!/usr/bin/env python3'"),
    ("the firmware file missing", remove(f"{SHARE}/firmware/ZulTxtTcgPeim.ffs"),
     "missing: share/zultxttcgpeim/firmware/ZulTxtTcgPeim.ffs"),
    ("the PE32+ image missing", remove(f"{SHARE}/firmware/ZulTxtTcgPeim.efi"),
     "missing: share/zultxttcgpeim/firmware/ZulTxtTcgPeim.efi"),
    ("the IA32 firmware file missing", remove(f"{SHARE}/firmware/ZulTxtTcgPeim.ia32.ffs"),
     "missing: share/zultxttcgpeim/firmware/ZulTxtTcgPeim.ia32.ffs"),
    ("the IA32 file holding the x64 image",
     lambda root: subprocess.run(["cp", f"{root}/{SHARE}/firmware/ZulTxtTcgPeim.ffs",
                                  f"{root}/{SHARE}/firmware/ZulTxtTcgPeim.ia32.ffs"], check=True),
     "fwvol info ZulTxtTcgPeim.ia32.ffs: exit 0, lacks ['PE32 .*machine 0x14C"),
    ("a byte of the firmware file changed (its data checksum byte)",
     flip_byte(f"{SHARE}/firmware/ZulTxtTcgPeim.ffs", 0x11),
     "share/zultxttcgpeim/firmware/ZulTxtTcgPeim.ffs: differs from"),
    ("the report schema missing", remove(f"{SHARE}/report.schema.json"),
     "missing: share/zultxttcgpeim/report.schema.json"),
    ("a schema that the report does not meet",
     edit(f"{SHARE}/report.schema.json", '"title": "zulsim report",',
          '"title": "zulsim report", "required": ["no_such_field"],'),
     "not valid by the installed schema"),
    ("a subcommand's man page missing", remove("usr/share/man/man1/zulsim-soak.1.gz"),
     "missing: share/man/man1/zulsim-soak.1.gz"),
    ("a man page that lacks an option",
     lambda root: subprocess.run(
         f"zcat {root}/usr/share/man/man1/fwvol-ffs.1.gz | sed 's/rebase/re_base/g' | gzip -9n"
         f" > {root}/m && mv {root}/m {root}/usr/share/man/man1/fwvol-ffs.1.gz",
         shell=True, check=True),
     "share/man/man1/fwvol-ffs.1.gz: lacks the options ['--rebase']"),
    ("a man page not compressed",
     write("usr/share/man/man1/fwvol.1.gz", ".TH FWVOL 1\n", 0o644), "fwvol.1.gz: not gzip"),
    ("fwvol's completion missing", remove("usr/share/bash-completion/completions/fwvol"),
     "missing: share/bash-completion/completions/fwvol"),
    ("a completion that lacks an option",
     drop_option_word("usr/share/bash-completion/completions/zulsim", "diff", "--trace"),
     "completion zulsim diff -<TAB>: lacks ['--trace']"),
    ("a completion that offers an option --help does not list",
     edit("usr/share/bash-completion/completions/fwvol", "--base --size", "--base --size --align"),
     "completion fwvol fv -<TAB>: lacks [], offers beyond --help ['--align']"),
    ("a completion with a choice gone",
     edit("usr/share/bash-completion/completions/zulsim", "'2.0 1.2 none'", "'2.0 1.2'"),
     "completion zulsim boot --tpm <TAB>: lacks ['none']"),
    ("a completion not registered for the tool",
     edit("usr/share/bash-completion/completions/zulsim", "complete -F _zulsim zulsim",
          "complete -F _zulsim zulsim.bin"),
     "completion for zulsim: bash exit"),
    ("Depends without libtpms0", drop_dependency("libtpms0"), "Depends lacks libtpms0"),
    ("a dependency this machine cannot meet", control("Depends", "python3 (>= 99), libtpms0, libstdc++6"),
     "dependency 'python3 (>= 99)' is not satisfied here"),
    ("another version than the project's", control("Version", "0.9"), "Version '0.9'"),
    ("no maintainer's address", control("Maintainer", "somebody"), "Maintainer 'somebody'"),
]


class PackageCheckFires(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not PACKAGE:
            raise unittest.SkipTest("no package named")
        cls.work = tempfile.TemporaryDirectory()
        cls.unpacked = os.path.join(cls.work.name, "unpacked")
        subprocess.run(["dpkg-deb", "-R", PACKAGE, cls.unpacked], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def check(self, package):
        return subprocess.run([sys.executable, "-B", os.path.join(HERE, "package_check.py"),
                               "--deb", package, *CHECK_ARGS], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=240)

    def rebuilt(self, change):
        root = tempfile.mkdtemp(dir=self.work.name)
        subprocess.run(["cp", "-a", self.unpacked + "/.", root], check=True)
        change(root)
        package = root + ".deb"
        # --nocheck: the control fields are the check's to judge.
        subprocess.run(["dpkg-deb", "--nocheck", "-Znone", "-b", root, package], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return package

    def test_the_package_as_built_passes(self):
        result = self.check(self.rebuilt(lambda root: None))
        self.assertEqual(result.returncode, 0, result.stdout)

    def test_each_piece_missing_or_broken_fails(self):
        for what, change, line in CASES:
            with self.subTest(what):
                result = self.check(self.rebuilt(change))
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(line, result.stdout)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
