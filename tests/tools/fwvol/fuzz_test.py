"""A short fuzz of the volume tool's parsers, in process: mutated copies of
sound inputs (PE32+ and PE32 images, firmware files, a volume, an image with
an LZMA-compressed volume inside, a variable store) go through what each
command does with its input (read, check, describe, edit, write back, read
back). Whatever the bytes, the only way out is the tool's own error, which
the command line turns into one line: never another exception (a traceback).
Hypothesis (Debian's python3-hypothesis) draws the mutations, derandomized:
every run tries the same inputs, and a finding is shrunk to a small one."""
import lzma
import os
import struct
import unittest

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from judges import MODULE_EFI, MODULE_FFS, OVMF_VARS, TINY_IA32_EFI, guid_bytes, need

from fwvollib import ffs
from fwvollib.common import FwvolError
from fwvollib.image import LZMA_GUID, FlashImage
from fwvollib.info import describe
from fwvollib.pe import PeImage
from fwvollib.varstore import VariableStore
from fwvollib.volume import build

# Inputs per target; each draws up to this many mutated inputs.
EXAMPLES = int(os.environ.get("ZUL_FWVOL_FUZZ_EXAMPLES", "2000"))
FUZZ = settings(derandomize=True, database=None, max_examples=EXAMPLES, deadline=None,
                suppress_health_check=list(HealthCheck), print_blob=True)
OTHER_GUID = guid_bytes("11111111-2222-3333-4444-555555555555")
WORDS = [0, 1, 2, 7, 8, 0x18, 0x48, 0xFF, 0x1000, 0x7FFFFFFF, 0x80000000, 0xFFFFFF, 0xFFFFFFFF]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def seeds():
    need(TINY_IA32_EFI, "the build makes it (target fwvol_test_fixtures)")
    module = ffs.read_standalone_file(read(MODULE_FFS), "module")
    tiny_image = read(TINY_IA32_EFI)
    tiny = ffs.build_peim(tiny_image, OTHER_GUID, "Tiny", "1.0")
    volume = build([module], size=0x8000, base=0xFFF00000)
    # A volume inside an LZMA-compressed GUID-defined section of a volume
    # image file, inside a volume (the shape of a flash image's PEI volume).
    inner = ffs.make_section(ffs.SECTION_VOLUME_IMAGE, build([module], size=0x8000))
    packed = bytearray(lzma.compress(inner, format=lzma.FORMAT_ALONE, filters=[
        {"id": lzma.FILTER_LZMA1, "dict_size": 1 << 16, "lc": 3, "lp": 0, "pb": 2}]))
    struct.pack_into("<Q", packed, 5, len(inner))
    guided = ffs.make_section(ffs.SECTION_GUID_DEFINED,
                              LZMA_GUID + struct.pack("<HH", 0x18, 1) + bytes(packed))
    holder = ffs.make_file(guid_bytes("9E21FD93-9C72-4C15-8C4B-E77F1DB2D792"),
                           ffs.TYPE_VOLUME_IMAGE, 0, guided)
    nested = build([ffs.read_standalone_file(holder, "holder")], size=0x8000)
    return {"pe": [read(MODULE_EFI), tiny_image], "ffs": [read(MODULE_FFS), tiny],
            "tiny file": ffs.read_standalone_file(tiny, "tiny"),
            "volume": [volume, nested], "store": [read(OVMF_VARS)]}


SEEDS = {}


def setUpModule():
    need(OVMF_VARS, "bash scripts/install-deps.sh installs ovmf")
    SEEDS.update(seeds())


@st.composite
def mutated(draw, kind):
    """A seed of kind with a few bytes, words, cuts or insertions changed:
    mostly in its first KiB, where the headers are."""
    data = bytearray(SEEDS[kind][draw(st.integers(0, len(SEEDS[kind]) - 1))])
    for _ in range(draw(st.integers(1, 6))):
        limit = len(data) if draw(st.booleans()) else min(len(data), 1024)
        at = draw(st.integers(0, max(0, limit - 1)))
        how = draw(st.sampled_from(["byte", "word", "cut", "insert"]))
        if how == "byte":
            data[at:at + 1] = bytes([draw(st.integers(0, 255))])
        elif how == "word":
            data[at:at + 4] = draw(st.sampled_from(WORDS)).to_bytes(4, "little")
        elif how == "cut":
            del data[at:]
        else:
            data[at:at] = bytes([draw(st.integers(0, 255))]) * draw(st.integers(1, 64))
    return bytes(data)


def only_our_errors(run, data):
    """Runs run(data); the tool's own error is fine, anything else is a
    finding."""
    try:
        run(data)
    except FwvolError as e:
        assert "\n" not in str(e), f"a message of more than one line: {e!r}"


def described(data):
    """What fwvol info prints: one line per item, whatever the input holds."""
    for line in describe(data, "input"):
        assert "\n" not in line and "\r" not in line, f"a line that breaks: {line!r}"


def pe_target(data):
    described(data)
    image = PeImage(data, "input")
    for address in (0, 0xFFF00000, 0xFFFFFFFFFFFF0000):
        try:
            image.rebased(address)
        except FwvolError:
            pass
    ffs.read_standalone_file(ffs.build_peim(data, OTHER_GUID, "X", "1", [OTHER_GUID]), "new")


def ffs_target(data):
    described(data)
    file = ffs.read_standalone_file(data, "input")
    build([file], base=0xFFF00000)


def volume_target(data):
    described(data)
    image = FlashImage(data, "input")
    for volume, _ in list(image.all_volumes()):
        for entry in list(volume.entries or ()):
            if entry.file.alive:
                volume.mark_deleted(entry)
                break
        if volume.entries is not None:
            try:
                volume.insert(SEEDS["tiny file"])
            except FwvolError:
                pass
    FlashImage(image.serialize(), "output")


def store_target(data):
    store = VariableStore(data, "input")
    store.set("Setup", OTHER_GUID, 7, bytes(16))
    VariableStore(store.data, "output")


class Fuzz(unittest.TestCase):
    @FUZZ
    @given(mutated("pe"))
    def test_pe_images(self, data):
        only_our_errors(pe_target, data)

    @FUZZ
    @given(mutated("ffs"))
    def test_firmware_files(self, data):
        only_our_errors(ffs_target, data)

    @FUZZ
    @given(mutated("volume"))
    def test_volumes(self, data):
        only_our_errors(volume_target, data)

    @FUZZ
    @given(mutated("store"))
    def test_variable_stores(self, data):
        only_our_errors(store_target, data)

    def test_the_seeds_are_sound(self):
        # Each target takes its seeds whole, so that the mutations start
        # from inputs that reach every check.
        for kind, target in [("pe", pe_target), ("ffs", ffs_target), ("volume", volume_target),
                             ("store", store_target)]:
            for seed in SEEDS[kind]:
                target(seed)


if __name__ == "__main__":
    unittest.main()
