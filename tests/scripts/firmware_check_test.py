"""The firmware check (scripts/firmware_check.py) must fire on every rule it
enforces. PE32+ rules: the module's own image, as the build made it, passes;
copies of it doctored to break one rule each must fail with that rule's
message, and the image is removed; two images really linked by lld-link
(with an import, with writable data) fail too. Object rules: tiny objects
compiled here, each with one fault. Stack rules: hand-written call graphs
whose deepest paths are known."""
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(REPO, "scripts", "firmware_check.py")
BUILD = os.environ.get("ZUL_BUILD_DIR", os.path.join(REPO, "build", "gcc-debug"))
IMAGE = os.path.join(BUILD, "firmware", "ZulTxtTcgPeim.efi")
MAP = os.path.join(BUILD, "firmware", "ZulTxtTcgPeim.map")
IMAGE_IA32 = os.path.join(BUILD, "firmware", "ZulTxtTcgPeim.ia32.efi")
MAP_IA32 = os.path.join(BUILD, "firmware", "ZulTxtTcgPeim.ia32.map")
ENTRY = "TxtTcgPeimEntryPoint"

sys.path.insert(0, os.path.dirname(CHECK))
import firmware_check  # noqa: E402
import pefile  # noqa: E402  (Debian's python3-pefile)


def run_check(*args):
    return subprocess.run([sys.executable, CHECK, *args], capture_output=True, text=True)


class Workdir(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="firmware-check-")
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def assert_every_doctored_image_fails(self, image, map_file, arch, doctored):
        """Each (what, doctoring, message): a copy of image so doctored fails
        the check for arch with that rule's message, and is removed."""
        for what, doctor, message in doctored:
            with self.subTest(what):
                pe = pefile.PE(image, fast_load=True)
                doctor(pe)
                copy = self.path("doctored.efi")
                pe.write(copy)
                done = run_check("pe", "--image", copy, "--map", map_file, "--entry", ENTRY,
                                 "--arch", arch)
                self.assertEqual(done.returncode, 1)
                self.assertIn(message, done.stderr)
                self.assertTrue(done.stderr.startswith("firmware check FAILED: "), done.stderr)
                self.assertFalse(os.path.exists(copy), "a failed image must not be left behind")


# ---------------------------------------------------------------------------
# Doctored copies of the shipped image: each breaks one rule.

def set_section_flags(pe, name, set_bits=0, clear_bits=0):
    section = next(s for s in pe.sections if s.Name.rstrip(b"\0") == name)
    section.Characteristics = (section.Characteristics | set_bits) & ~clear_bits


def first_relocation_offset(pe):
    directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[5]
    return pe.get_offset_from_rva(directory.VirtualAddress)


def make_relocation_kind(pe, kind):
    offset = first_relocation_offset(pe) + 8
    word = pe.get_word_from_offset(offset)
    pe.set_word_at_offset(offset, (kind << 12) | (word & 0xFFF))


def make_highlow(pe):
    make_relocation_kind(pe, 3)


def make_import(pe):
    rdata = next(s for s in pe.sections if s.Name.startswith(b".rdata"))
    pe.OPTIONAL_HEADER.DATA_DIRECTORY[1].VirtualAddress = rdata.VirtualAddress
    pe.OPTIONAL_HEADER.DATA_DIRECTORY[1].Size = 20


def make_tls(pe):
    rdata = next(s for s in pe.sections if s.Name.startswith(b".rdata"))
    pe.OPTIONAL_HEADER.DATA_DIRECTORY[9].VirtualAddress = rdata.VirtualAddress
    pe.OPTIONAL_HEADER.DATA_DIRECTORY[9].Size = 40


def move_entry(pe):
    pe.OPTIONAL_HEADER.AddressOfEntryPoint += 0x10


def entry_into_rdata(pe):
    rdata = next(s for s in pe.sections if s.Name.startswith(b".rdata"))
    pe.OPTIONAL_HEADER.AddressOfEntryPoint = rdata.VirtualAddress


def shift_reloc_file_offset(pe):
    reloc = next(s for s in pe.sections if s.Name.startswith(b".reloc"))
    reloc.PointerToRawData += 0x10


def grow_text_in_memory(pe):
    text = pe.sections[0]
    text.Misc_VirtualSize = text.SizeOfRawData + 0x100


def break_relocation_block(pe):
    pe.set_dword_at_offset(first_relocation_offset(pe) + 4, 0x10000)


def relocate_outside(pe):
    pe.set_dword_at_offset(first_relocation_offset(pe), 0x100000)  # the block's page


def move_relocation_directory(pe):
    pe.OPTIONAL_HEADER.DATA_DIRECTORY[5].VirtualAddress = 0x100000


def grow_image(pe):
    pe.OPTIONAL_HEADER.SizeOfImage += 0x1000


DOCTORED = [
    # (what, doctoring, message the check must give)
    ("writable section", lambda pe: set_section_flags(pe, b".rdata", 0x80000000),
     "writable section .rdata"),
    ("HIGHLOW relocation", make_highlow,
     "relocation HIGHLOW (3) at RVA 0x"),
    ("import", make_import, "imports: import directory at RVA 0x"),
    ("TLS directory", make_tls, "a directory a PEIM does not have: TLS directory"),
    ("wrong subsystem", lambda pe: setattr(pe.OPTIONAL_HEADER, "Subsystem", 10),
     "subsystem 10, not EFI boot service driver (11)"),
    ("file alignment != section alignment",
     lambda pe: setattr(pe.OPTIONAL_HEADER, "FileAlignment", 0x200),
     "file alignment 0x200 != section alignment 0x10"),
    ("entry not the named symbol", move_entry, f"but {ENTRY} is at RVA 0x"),
    ("entry outside code", entry_into_rdata, "is not in a code section"),
    ("not x64", lambda pe: setattr(pe.FILE_HEADER, "Machine", 0x14C),
     "machine 0x14c, not x64 (0x8664)"),
    ("not PE32+", lambda pe: setattr(pe.OPTIONAL_HEADER, "Magic", 0x10B),
     "optional header magic 0x10b, not PE32+ (0x20b)"),
    ("file offset != RVA", shift_reloc_file_offset, "section .reloc at file offset 0x"),
    ("more memory than file data", grow_text_in_memory,
     "section .text takes"),
    ("relocations stripped",
     lambda pe: setattr(pe.FILE_HEADER, "Characteristics", pe.FILE_HEADER.Characteristics | 1),
     "relocations stripped"),
    ("section neither code nor data",
     lambda pe: set_section_flags(pe, b".rdata", clear_bits=0x40), "section .rdata is neither"),
    ("broken relocation block", break_relocation_block, "base relocation block at +0x0 has a bad size"),
    ("relocation outside the image", relocate_outside, "relocation at RVA 0x100"),
    ("relocation directory outside the file", move_relocation_directory,
     "base relocation directory outside the file"),
    ("more memory than the file", grow_image, "it cannot run in place"),
]


# The IA32 image's own rules: PE32, machine 0x14C, HIGHLOW relocations only;
# the rules both architectures share are shown on the IA32 image once more.
DOCTORED_IA32 = [
    ("DIR64 relocation", lambda pe: make_relocation_kind(pe, 10),
     "relocation DIR64 (10) at RVA 0x"),
    ("not IA32", lambda pe: setattr(pe.FILE_HEADER, "Machine", 0x8664),
     "machine 0x8664, not IA32 (0x14c)"),
    ("not PE32", lambda pe: setattr(pe.OPTIONAL_HEADER, "Magic", 0x20B),
     "optional header magic 0x20b, not PE32 (0x10b)"),
    ("writable section", lambda pe: set_section_flags(pe, b".rdata", 0x80000000),
     "writable section .rdata"),
    ("import", make_import, "imports: import directory at RVA 0x"),
    ("file alignment != section alignment",
     lambda pe: setattr(pe.OPTIONAL_HEADER, "FileAlignment", 0x200),
     "file alignment 0x200 != section alignment 0x10"),
    ("wrong subsystem", lambda pe: setattr(pe.OPTIONAL_HEADER, "Subsystem", 10),
     "subsystem 10, not EFI boot service driver (11)"),
    ("entry not the named symbol", move_entry, f"but _{ENTRY} is at RVA 0x"),
]


class Ia32ImageRules(Workdir):
    def test_the_shipped_ia32_image_passes(self):
        copy = self.path("ZulTxtTcgPeim.ia32.efi")
        shutil.copy(IMAGE_IA32, copy)
        done = run_check("pe", "--image", copy, "--map", MAP_IA32, "--entry", ENTRY,
                         "--arch", "ia32")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(os.path.exists(copy))

    def test_each_image_fails_as_the_other_architecture(self):
        for image, map_file, arch, message in [
                (IMAGE_IA32, MAP_IA32, "x64", "machine 0x14c, not x64 (0x8664)"),
                (IMAGE, MAP, "ia32", "machine 0x8664, not IA32 (0x14c)")]:
            with self.subTest(arch):
                copy = self.path("image.efi")
                shutil.copy(image, copy)
                done = run_check("pe", "--image", copy, "--map", map_file, "--entry", ENTRY,
                                 "--arch", arch)
                self.assertEqual(done.returncode, 1)
                self.assertIn(message, done.stderr)
                self.assertFalse(os.path.exists(copy))

    def test_every_doctored_ia32_image_fails_with_its_rule_and_is_removed(self):
        self.assert_every_doctored_image_fails(IMAGE_IA32, MAP_IA32, "ia32", DOCTORED_IA32)


class PeImageRules(Workdir):
    def test_the_shipped_image_passes(self):
        copy = self.path("ZulTxtTcgPeim.efi")
        shutil.copy(IMAGE, copy)
        done = run_check("pe", "--image", copy, "--map", MAP, "--entry", ENTRY)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        self.assertTrue(os.path.exists(copy))

    def test_every_doctored_image_fails_with_its_rule_and_is_removed(self):
        self.assert_every_doctored_image_fails(IMAGE, MAP, "x64", DOCTORED)

    def test_a_file_that_is_not_a_pe_image(self):
        junk = self.path("junk.efi")
        with open(junk, "wb") as f:
            f.write(b"\x7fELF" + bytes(200))
        done = run_check("pe", "--image", junk, "--map", MAP, "--entry", ENTRY)
        self.assertEqual(done.returncode, 1)
        self.assertIn("not a PE image", done.stderr)

    def test_the_entry_symbol_must_be_in_the_map(self):
        copy = self.path("ZulTxtTcgPeim.efi")
        shutil.copy(IMAGE, copy)
        done = run_check("pe", "--image", copy, "--map", MAP, "--entry", "SomeOtherEntry")
        self.assertEqual(done.returncode, 1)
        self.assertIn("SomeOtherEntry is not in the linker map", done.stderr)

    def test_an_input_section_aligned_beyond_the_image_sections(self):
        # A contribution that asks for 32 bytes in an image of 16-byte sections
        # would land misaligned once the image runs at a 16-byte aligned address.
        doctored_map = self.path("doctored.map")
        with open(MAP) as f:
            lines = f.read().splitlines()
        index = next(i for i, line in enumerate(lines) if ":(.rdata)" in line)
        lines[index] = lines[index][:18] + "   32" + lines[index][23:]
        with open(doctored_map, "w") as f:
            f.write("\n".join(lines) + "\n")
        copy = self.path("ZulTxtTcgPeim.efi")
        shutil.copy(IMAGE, copy)
        done = run_check("pe", "--image", copy, "--map", doctored_map, "--entry", ENTRY)
        self.assertEqual(done.returncode, 1)
        self.assertIn("needs 32-byte alignment, the image's sections are 16-byte aligned",
                      done.stderr)

    def test_a_map_that_is_not_an_lld_map(self):
        not_map = self.path("link.map")
        with open(not_map, "w") as f:
            f.write(" ZulTxtTcgPeim\n\n Timestamp is 0\n")
        copy = self.path("ZulTxtTcgPeim.efi")
        shutil.copy(IMAGE, copy)
        done = run_check("pe", "--image", copy, "--map", not_map, "--entry", ENTRY)
        self.assertEqual(done.returncode, 1)
        self.assertIn("not an lld-link map", done.stderr)


class RealLinks(Workdir):
    """Images lld-link really makes from code that breaks a rule."""

    def link(self, source, extra=()):
        cpp, obj = self.path("fixture.cpp"), self.path("fixture.obj")
        image, map_file = self.path("fixture.efi"), self.path("fixture.map")
        with open(cpp, "w") as f:
            f.write(textwrap.dedent(source))
        subprocess.run(["clang++", "--target=x86_64-unknown-windows-msvc", "-ffreestanding",
                        "-fno-asynchronous-unwind-tables", "-Os", "-c", cpp, "-o", obj],
                       check=True)
        subprocess.run(["lld-link", "/nologo", "/nodefaultlib", "/subsystem:efi_boot_service_driver",
                        "/driver", "/entry:Entry", "/align:16", "/filealign:16",
                        f"/lldmap:{map_file}", f"/out:{image}", obj, *extra], check=True)
        return run_check("pe", "--image", image, "--map", map_file, "--entry", "Entry")

    def test_writable_data(self):
        done = self.link("""
            extern "C" int Counter;
            int Counter = 1;
            extern "C" unsigned long long Entry(void *, void *) { return ++Counter; }
            """)
        self.assertEqual(done.returncode, 1)
        self.assertIn("writable section .data", done.stderr)

    def test_an_imported_function(self):
        definition, library = self.path("Other.def"), self.path("Other.lib")
        with open(definition, "w") as f:
            f.write("LIBRARY Other.dll\nEXPORTS\n  OtherFunction\n")
        subprocess.run(["llvm-dlltool", "-m", "i386:x86-64", "-d", definition, "-l", library],
                       check=True)
        done = self.link("""
            extern "C" __attribute__((dllimport)) int OtherFunction(void);
            extern "C" unsigned long long Entry(void *, void *) { return OtherFunction(); }
            """, [library])
        self.assertEqual(done.returncode, 1)
        self.assertIn("imports: import directory", done.stderr)
        self.assertIn("imports: import address table directory", done.stderr)


# ---------------------------------------------------------------------------
# The relocatable object's rules.

MACHINE_SOURCE = """
    extern "C" unsigned char MachinePortIn8(unsigned short Port) { return (unsigned char)Port; }
    """


class ObjectFixture(Workdir):
    def compile(self, name, source):
        cpp, obj = self.path(name + ".cpp"), self.path(name + ".o")
        with open(cpp, "w") as f:
            f.write(textwrap.dedent(source))
        subprocess.run(["g++", "-ffreestanding", "-fno-exceptions", "-fno-rtti", "-fno-pie",
                        "-Os", "-fcallgraph-info=su", *self.flags, "-c", cpp, "-o", obj],
                       check=True)
        return obj

    flags = ()

    def check(self, module_source, machine_source=MACHINE_SOURCE, extra=()):
        module = self.compile("module", module_source)
        machine = self.compile("machine", machine_source)
        out = os.path.join(self.dir, "out", "ZulTxtTcgPeim.o")
        done = run_check("object", "--ld", "ld", "--out", out, "--module", module,
                         "--machine", machine, *extra)
        return done, out


class ObjectRules(ObjectFixture):
    def test_a_clean_module_passes_and_reports_its_footprint(self):
        done, out = self.check("""
            extern "C" unsigned char MachinePortIn8(unsigned short Port);
            extern const unsigned char Table[4] = {1, 2, 3, 4};
            extern "C" unsigned char Read(int i) { return MachinePortIn8(0x70) + Table[i & 3]; }
            """)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(os.path.exists(out))
        with open(os.path.join(os.path.dirname(out), "footprint.json")) as f:
            footprint = f.read()
        self.assertIn('"writable_bytes": 0', footprint)

    def test_faults(self):
        cases = [
            ("writable data", """
                extern "C" int Counter;
                int Counter = 5;
                """, "writable section .data"),
            ("zeroed writable data", """
                extern "C" int Counter;
                int Counter;
                extern "C" int Bump() { return ++Counter; }
                """, "writable section .bss"),
            ("static constructor", """
                extern "C" int Probe();
                struct Starter { Starter() { Probe(); } };
                static Starter starter;
                """, "static constructor/destructor table .init_array"),
            ("a call outside the machine boundary", """
                extern "C" int Helper();
                extern "C" int Use() { return Helper(); }
                """, "undefined symbols outside the machine boundary: Helper"),
            ("a boundary function the backend lacks", """
                extern "C" void MachineMissing();
                extern "C" void Use() { MachineMissing(); }
                """, "undefined symbols after linking the hardware backend: MachineMissing"),
        ]
        for what, source, message in cases:
            with self.subTest(what):
                done, out = self.check(source)
                self.assertEqual(done.returncode, 1)
                self.assertIn(message, done.stderr)
                self.assertFalse(os.path.exists(out), "a failed object must not be left behind")
                self.assertFalse(os.path.exists(os.path.join(os.path.dirname(out),
                                                             "footprint.json")))


STACK_SOURCE = """
    extern "C" unsigned char MachinePortIn8(unsigned short Port);
    extern "C" __attribute__((noinline)) unsigned char Fill(unsigned char *b, int n) {
      for (int i = 0; i < n; i++) b[i] = MachinePortIn8(0x70);
      return b[n - 1];
    }
    extern "C" unsigned char Entry(int n) {
      unsigned char Buffer[512];
      return Fill(Buffer, n & 511);
    }
    """


class StackBudgets(ObjectFixture):
    """The object check holds the worst-case stack to its budget."""

    def figure(self, done):
        line = next(l for l in done.stdout.splitlines() if "worst-case stack of Entry" in l)
        return int(line.split(":")[1].split()[0])

    def test_a_stack_within_its_budget_passes_and_one_past_it_fails(self):
        done, _ = self.check(STACK_SOURCE, extra=["--entry", "Entry"])
        self.assertEqual(done.returncode, 0, done.stderr)
        depth = self.figure(done)
        self.assertGreater(depth, 512)  # the buffer is in Entry's frame
        done, _ = self.check(STACK_SOURCE, extra=["--entry", "Entry", "--stack-budget",
                                                  f"Entry={depth}"])
        self.assertEqual(done.returncode, 0, done.stderr)
        done, out = self.check(STACK_SOURCE, extra=["--entry", "Entry", "--stack-budget",
                                                    f"Entry={depth - 1}"])
        self.assertEqual(done.returncode, 1)
        self.assertIn(f"worst-case stack of Entry is {depth} bytes, over its budget of "
                      f"{depth - 1}", done.stderr)
        self.assertFalse(os.path.exists(out))

    def test_a_stack_that_cannot_be_bounded_fails(self):
        done, _ = self.check("""
            extern "C" unsigned char MachinePortIn8(unsigned short Port);
            extern "C" unsigned char Entry(int n) {
              unsigned char *Buffer = (unsigned char *)__builtin_alloca(n);
              Buffer[0] = MachinePortIn8(0x70);
              return Buffer[n / 2];
            }
            """, extra=["--entry", "Entry", "--stack-budget", "Entry=4096"])
        self.assertEqual(done.returncode, 1)
        self.assertIn("the stack of Entry cannot be bounded: unbounded dynamic stack in", done.stderr)

    def test_a_budget_for_a_function_not_measured_fails(self):
        done, _ = self.check(STACK_SOURCE, extra=["--entry", "Entry", "--stack-budget",
                                                  "Elsewhere=100"])
        self.assertEqual(done.returncode, 1)
        self.assertIn("--stack-budget Elsewhere=100: not an entry point or notify function",
                      done.stderr)


class Ia32Object(ObjectFixture):
    """An IA32 object is linked as one (elf_i386) and its stack counted with
    4-byte return addresses."""

    flags = ("-m32",)

    def test_an_ia32_object_passes_and_writes_its_own_footprint(self):
        module = self.compile("module", STACK_SOURCE)
        machine = self.compile("machine", MACHINE_SOURCE)
        out = os.path.join(self.dir, "out", "ZulTxtTcgPeim.ia32.o")
        done = run_check("object", "--arch", "ia32", "--ld", "ld", "--out", out, "--module",
                         module, "--machine", machine, "--entry", "Entry")
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(os.path.dirname(out), "footprint.ia32.json")) as f:
            self.assertIn('"arch": "ia32"', f.read())

    def test_an_ia32_object_checked_as_x64_does_not_link(self):
        module = self.compile("module", STACK_SOURCE)
        machine = self.compile("machine", MACHINE_SOURCE)
        out = os.path.join(self.dir, "out", "ZulTxtTcgPeim.o")
        done = run_check("object", "--ld", "ld", "--out", out, "--module", module,
                         "--machine", machine)
        self.assertEqual(done.returncode, 1)
        self.assertTrue(done.stderr.startswith("firmware check FAILED: linking"), done.stderr)
        self.assertNotIn("Traceback", done.stderr)


# ---------------------------------------------------------------------------
# Worst-case stack along g++'s call graph (-fcallgraph-info=su).

def call_graph(nodes, edges):
    lines = ["graph: { title: \"fixture.cpp\""]
    for title, frame, kind in nodes:
        label = f"{title}\\nfixture.cpp:1:1\\n{frame} bytes ({kind})" if frame is not None \
            else title
        lines.append(f'node: {{ title: "{title}" label: "{label}" }}')
    for source, target in edges:
        lines.append(f'edge: {{ sourcename: "{source}" targetname: "{target}" }}')
    return "\n".join(lines + ["}"]) + "\n"


class StackDepth(Workdir):
    def depth(self, nodes, edges, root):
        path = self.path("fixture.ci")
        with open(path, "w") as f:
            f.write(call_graph(nodes, edges))
        graph_nodes, graph_edges = firmware_check.parse_callgraph([path])
        return firmware_check.deepest(graph_nodes, graph_edges, root)

    def test_the_deepest_path_adds_frames_and_return_addresses(self):
        # Entry (16) -> Low (32), Entry -> High (64) -> Leaf (48):
        # 16 + 8 + 64 + 8 + 48 = 144 bytes along Entry -> High -> Leaf.
        depth, path, problems = self.depth(
            [("Entry", 16, "static"), ("Low", 32, "static"), ("High", 64, "static"),
             ("Leaf", 48, "static")],
            [("Entry", "Low"), ("Entry", "High"), ("High", "Leaf")], "Entry")
        self.assertEqual(depth, 144)
        self.assertEqual(path, ["Entry", "High", "Leaf"])
        self.assertEqual(problems, [])

    def test_ia32_return_addresses_are_four_bytes(self):
        # The same graph with IA32's 4-byte return addresses: 16 + 4 + 64 + 4 + 48.
        path = self.path("fixture.ci")
        with open(path, "w") as f:
            f.write(call_graph([("Entry", 16, "static"), ("High", 64, "static"),
                                ("Leaf", 48, "static")], [("Entry", "High"), ("High", "Leaf")]))
        nodes, edges = firmware_check.parse_callgraph([path])
        depth, _, _ = firmware_check.deepest(nodes, edges, "Entry", return_address=4)
        self.assertEqual(depth, 136)

    def test_a_function_counts_twice_on_a_path(self):
        # Format (100) calls itself once for its sub-formats: 100 + 8 + 100.
        depth, _, _ = self.depth([("Format", 100, "static")], [("Format", "Format")], "Format")
        self.assertEqual(depth, 208)

    def test_unbounded_dynamic_stack_and_unknown_callees_are_reported(self):
        _, _, problems = self.depth(
            [("Entry", 16, "static"), ("Grow", 32, "dynamic"), ("Bounded", 8, "dynamic,bounded"),
             ("extern_fn", None, None)],
            [("Entry", "Grow"), ("Entry", "Bounded"), ("Entry", "extern_fn")], "Entry")
        self.assertEqual(problems, ["no stack figure for extern_fn",
                                    "unbounded dynamic stack in Grow"])


if __name__ == "__main__":
    unittest.main()
