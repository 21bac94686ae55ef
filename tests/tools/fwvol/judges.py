"""What the volume tool's tests share: where things are, how to run the tool,
and the two independent judges of what it writes: UEFIExtract (Debian's
uefitool-cli; required) and the reference BaseTools (GenSec, GenFfs, GenFv,
GenFw, VolInfo, LzmaCompress) in $ZUL_BASETOOLS_DIR or, failing that,
../shared/tools/edk2-basetools/bin beside the repository. Without them the
comparisons with them are skipped, and said so on stderr."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import uuid

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
FWVOL = os.path.join(REPO, "tools", "fwvol", "fwvol")
# The tool's library, for making fixtures and for fuzzing its parsers in
# process.
sys.path.insert(0, os.path.dirname(FWVOL))
BASETOOLS = os.path.abspath(os.environ.get("ZUL_BASETOOLS_DIR") or os.path.join(
    REPO, "..", "shared", "tools", "edk2-basetools", "bin"))
BASETOOL_NAMES = ["GenSec", "GenFfs", "GenFv", "GenFw", "VolInfo", "LzmaCompress"]
BUILD = os.environ.get("ZUL_BUILD_DIR", os.path.join(REPO, "build", "gcc-debug"))
FIRMWARE = os.path.join(BUILD, "firmware")
MODULE_EFI = os.path.join(FIRMWARE, "ZulTxtTcgPeim.efi")
MODULE_FFS = os.path.join(FIRMWARE, "ZulTxtTcgPeim.ffs")
TAP_EFI = os.path.join(FIRMWARE, "ZulTxtTcgPeimDebugTap.efi")
TAP_FFS = os.path.join(FIRMWARE, "ZulTxtTcgPeimDebugTap.ffs")
MODULE_IA32_FFS = os.path.join(FIRMWARE, "ZulTxtTcgPeim.ia32.ffs")
# The tests' own IA32 PEIM image (PE32, machine 0x14C; fixtures/).
TINY_IA32_EFI = os.path.join(BUILD, "tests", "tools", "fwvol", "TinyIa32Peim.efi")
# Debian's images: the 2 MiB one runs its PEI phase in x64, the 4M one in IA32.
OVMF_CODE = "/usr/share/OVMF/OVMF_CODE.secboot.fd"
OVMF_CODE_4M = "/usr/share/OVMF/OVMF_CODE_4M.secboot.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS.fd"

MODULE_GUID = "0D59AEB8-285C-47AD-9FFB-0DAD8BA70924"
TAP_GUID = "5CBEBF2D-7D72-4201-8C09-AC4F35FE9598"
READ_ONLY_VARIABLE2_PPI = "2AB86EF5-ECB5-4134-B556-3854CA1FE1B4"
OVMF_PEI_VOLUME = "6938079B-B503-4E3D-9D24-B28337A25806"
# The image's own TPM PEIMs (not ours; only ever deleted by GUID).
OVMF_TPM_PEIMS = ["8AD3148F-945F-46B4-8ACD-71469EA73945", "2BE1E4A6-6505-43B3-9FFC-A3C8330E0432",
                  "A0C98B77-CBA5-4BB8-993B-4AF6CE33ECE4", "47727552-A54B-4A84-8CC1-BFF23E239636"]
SETUP_GUID = "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"
CPU_SETUP_GUID = "75E3088B-88BB-490F-AA29-FAA83244E8E3"

# What UEFIExtract says of every volume that has no volume top file (a
# volume file on its own): not a fault of the file.
UEFIEXTRACT_NO_TOP_FILE = "parse: not a single Volume Top File is found, the image may be corrupted"


def fix_ffs_header_checksum(raw, at=0):
    """Makes the header checksum of the firmware file at AT in RAW (a
    bytearray) add up again: by the PI volume layout (EFI_FFS_FILE_HEADER),
    the 24 header bytes (name 0-15, header checksum 16, file checksum 17,
    type 18, attributes 19, size 20-22, state 23) sum to 0 modulo 256 with
    the file checksum and the state taken as 0."""
    header = bytearray(raw[at:at + 24])
    header[16] = header[17] = header[23] = 0
    raw[at + 16] = -sum(header) & 0xFF


def guid_bytes(text):
    return uuid.UUID(text).bytes_le


def need(path, what):
    if not os.path.exists(path):
        raise AssertionError(f"{path} is missing: {what}")
    return path


def missing_basetools():
    return [n for n in BASETOOL_NAMES if not os.access(os.path.join(BASETOOLS, n), os.X_OK)]


BASETOOLS_SKIP = (f"the reference BaseTools ({', '.join(missing_basetools())}) are not in "
                  f"{BASETOOLS} (set ZUL_BASETOOLS_DIR): the comparisons with them are skipped"
                  if missing_basetools() else None)
if BASETOOLS_SKIP:
    print(f"fwvol tests: {BASETOOLS_SKIP}", file=sys.stderr)


def basetool(name):
    """The path of a reference tool; the test is skipped without it."""
    if BASETOOLS_SKIP:
        raise unittest.SkipTest(BASETOOLS_SKIP)
    return os.path.join(BASETOOLS, name)


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, **kwargs)


def fwvol(*args):
    return run([sys.executable, FWVOL, *args], text=True)


class ToolTest(unittest.TestCase):
    """A test with a scratch directory and the checks every command shares."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="fwvol-test-")
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def fwvol_ok(self, *args):
        done = fwvol(*args)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        return done

    def assert_refused(self, args, message, output, status=None):
        """The command fails (with status, if given) with one line on stderr
        that says message, and output (given a sentinel content first) is
        left as it was; the line is returned."""
        self.write(os.path.basename(output), b"sentinel")
        done = fwvol(*args)
        self.assertNotEqual(done.returncode, 0)
        if status is not None:
            self.assertEqual(done.returncode, status, done.stderr)
        lines = done.stderr.splitlines()
        self.assertEqual(len(lines), 1, done.stderr)
        self.assertIn(message, lines[0])
        self.assertEqual(done.stdout, "")
        self.assertEqual(self.read(output), b"sentinel", "nothing may be written on an error")
        leftovers = [n for n in os.listdir(self.dir) if n.startswith(".fwvol-")]
        self.assertEqual(leftovers, [], "no temporary file may be left behind")
        self.assertNotIn("Traceback", done.stderr)
        return lines[0]


# ---------------------------------------------------------------------------
# UEFIExtract.

class Extract:
    """What UEFIExtract made of a file: its messages and, per tree item, the
    fields of its info.txt (and its body, where it dumped one)."""

    def __init__(self, path):
        work = tempfile.mkdtemp(prefix="uefiextract-")
        try:
            copy = os.path.join(work, os.path.basename(path))
            shutil.copy(path, copy)
            tool = shutil.which("UEFIExtract")
            if tool is None:
                raise AssertionError("UEFIExtract is missing: bash scripts/install-deps.sh "
                                     "installs uefitool-cli")
            done = run([tool, copy, "all"], text=True)
            self.messages = [line for line in (done.stdout + done.stderr).splitlines()
                             if line.strip() and line.strip() != UEFIEXTRACT_NO_TOP_FILE]
            self.items = []
            for root, _, names in os.walk(copy + ".dump"):
                if "info.txt" in names:
                    with open(os.path.join(root, "info.txt"), errors="replace") as f:
                        text = f.read()
                    body = None
                    if "body.bin" in names:
                        with open(os.path.join(root, "body.bin"), "rb") as f:
                            body = f.read()
                    self.items.append(Item(os.path.relpath(root, copy + ".dump"), text, body))
        finally:
            shutil.rmtree(work)
        self.items.sort(key=lambda i: [int(p.split(" ")[0]) if p.split(" ")[0].isdigit() else -1
                                       for p in i.path.split(os.sep)])

    def files(self, guid):
        return [i for i in self.items if i.get("Type") == "File" and i.get("File GUID") == guid]

    def children(self, item):
        prefix = item.path + os.sep
        return [i for i in self.items if i.path.startswith(prefix)
                and os.sep not in i.path[len(prefix):]]

    def variables(self):
        return [i for i in self.items if i.get("Type") == "VSS entry"]

    def bad_checksums(self):
        return [f"{i.path}: {line}" for i in self.items for line in i.text.splitlines()
                if re.search(r"checksum: .*", line, re.I) and not line.endswith(", valid")]


class Item:
    def __init__(self, path, text, body):
        self.path, self.text, self.body = path, text, body
        self.fields = []
        for line in text.splitlines():
            key, sep, value = line.partition(": ")
            if sep:
                self.fields.append((key, value.strip()))

    def values(self, key):
        return [v for k, v in self.fields if k == key]

    def get(self, key):
        """The first value of key (UEFIExtract repeats "Type": the kind of
        item, then its type byte)."""
        found = self.values(key)
        return found[0] if found else None

    @property
    def depex(self):
        """The 'Parsed expression' of a dependency section, one word a line."""
        lines = self.text.split("Parsed expression:", 1)[1].strip().splitlines()
        return [line.strip() for line in lines if line.strip()]


def assert_sound(test, extract):
    """UEFIExtract found nothing to complain about and every checksum holds."""
    test.assertEqual(extract.messages, [])
    test.assertEqual(extract.bad_checksums(), [])


# ---------------------------------------------------------------------------
# The reference BaseTools.

def gen_section(out, section_type, source=None, name=None):
    command = [basetool("GenSec"), "-s", section_type, "-o", out]
    if name is not None:
        command += ["-n", name]
    if source is not None:
        command.append(source)
    done = run(command)
    assert done.returncode == 0, done.stderr
    return out


def gen_ffs(out, guid, sections, file_type="EFI_FV_FILETYPE_PEIM"):
    """sections: (path, alignment or None) in order."""
    command = [basetool("GenFfs"), "-t", file_type, "-g", guid, "-o", out]
    for path, alignment in sections:
        command += ["-i", path]
        if alignment:  # GenFfs writes 1024 and more as 1K, 4K, ...
            command += ["-n", f"{alignment // 1024}K" if alignment >= 1024 else str(alignment)]
    done = run(command, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    return out


def gen_fv(out, files, blocks, base=None, alignment=16):
    inf = out + ".inf"
    with open(inf, "w") as f:
        f.write("[options]\nEFI_BLOCK_SIZE = 0x1000\n")
        f.write(f"EFI_NUM_BLOCKS = {blocks:#x}\n")
        if base is not None:
            f.write(f"EFI_BASE_ADDRESS = {base:#x}\n")
        f.write(f"[attributes]\nEFI_ERASE_POLARITY = 1\nEFI_FVB2_ALIGNMENT_{alignment} = TRUE\n")
        f.write("[files]\n" + "".join(f"EFI_FILE_NAME = {p}\n" for p in files))
    done = run([basetool("GenFv"), "-i", inf, "-o", out, "-g",
                "8C8CE578-8A3D-4F1C-9935-896185C32DD3"])
    assert done.returncode == 0, done.stdout + done.stderr
    return out


def volinfo(path):
    """VolInfo's report of the volume at the start of path. It decodes LZMA
    sections with the reference LzmaCompress, named in a GuidedSectionTools.txt
    that it reads beside its input."""
    work = tempfile.mkdtemp(prefix="volinfo-")
    try:
        copy = os.path.join(work, os.path.basename(path))
        shutil.copy(path, copy)
        with open(os.path.join(work, "GuidedSectionTools.txt"), "w") as f:
            f.write(f"EE4E5898-3914-4259-9D6E-DC7BD79403CF LZMA {basetool('LzmaCompress')}\n")
        done = run([basetool("VolInfo"), copy], text=True)
    finally:
        shutil.rmtree(work)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr
    return done.stdout


def volinfo_files(report):
    """(GUID, state) of every file VolInfo lists."""
    return re.findall(r"File Name:\s+(\S+)\s*\n(?:.*\n){3}File State:\s+(0x[0-9A-F]+)", report)
