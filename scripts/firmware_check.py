#!/usr/bin/env python3
"""The firmware check: what the firmware build makes must be fit to run as a
PEIM, or the build fails.

  firmware_check.py pe --image X.efi --map X.map --entry NAME [--arch x64|ia32]
      Checks a PEIM image of the architecture: x64 is PE32+ (magic 0x20b),
      machine 0x8664, DIR64 relocations only; IA32 is PE32 (magic 0x10b),
      machine 0x14c, HIGHLOW relocations only. Both: subsystem EFI boot
      service driver, the entry point at the named symbol of the linker's map
      (lld-link /lldmap), only code, read-only data and base relocations, no
      imports or other directories, no writable section, file layout equal to
      memory layout (it can run in place), no input section aligned beyond
      the image's section alignment. A breach removes the image.

  firmware_check.py object [--arch x64|ia32] --ld LD --out X.o --module OBJ...
                           --machine OBJ... [--stack-budget NAME=BYTES ...]
      Links the module's freestanding objects into one relocatable object
      with the hardware machine backend and checks it: no non-empty writable
      allocated section, no static constructor or destructor table, no
      undefined symbol but the machine boundary. With g++'s
      -fcallgraph-info=su output beside the objects it also computes the
      worst-case stack depth of the entry points, and fails when one passes
      its budget or cannot be bounded (a function without a stack figure, an
      unbounded dynamic frame). Prints the footprint, with that of the PE
      image (--pe) and its firmware file (--ffs), and writes footprint.json
      (footprint.ia32.json for IA32) beside the object.
"""
import argparse
import json
import os
import re
import struct
import subprocess
import sys

import pefile  # Debian's python3-pefile

SHF_WRITE = 0x1
SHF_ALLOC = 0x2
SHF_EXECINSTR = 0x4
CTOR_SECTIONS = re.compile(r"^\.(init_array|fini_array|ctors|dtors|preinit_array)")

# PE/COFF values (Microsoft Portable Executable and Common Object File Format).
IMAGE_FILE_MACHINE_AMD64 = 0x8664
IMAGE_FILE_MACHINE_I386 = 0x14C
IMAGE_FILE_RELOCS_STRIPPED = 0x0001
PE32_MAGIC = 0x10B
PE32_PLUS_MAGIC = 0x20B
IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11
IMAGE_SCN_CNT_CODE = 0x00000020
IMAGE_SCN_CNT_INITIALIZED_DATA = 0x00000040
IMAGE_SCN_MEM_EXECUTE = 0x20000000
IMAGE_SCN_MEM_WRITE = 0x80000000
IMAGE_REL_BASED_ABSOLUTE = 0
IMAGE_REL_BASED_HIGHLOW = 3
IMAGE_REL_BASED_DIR64 = 10
RELOCATION_TYPES = {0: "ABSOLUTE", 1: "HIGH", 2: "LOW", 3: "HIGHLOW", 4: "HIGHADJ", 10: "DIR64"}
DIRECTORY_BASERELOC = 5
DIRECTORY_NAMES = ["export", "import", "resource", "exception", "security", "base relocation",
                   "debug", "architecture", "global pointer", "TLS", "load configuration",
                   "bound import", "import address table", "delay import", "CLR runtime",
                   "reserved"]
IMPORT_DIRECTORIES = {1, 11, 12, 13}

# What each architecture's image must be: (name, value) of its machine, its
# optional header's magic, and its one kind of base relocation with the bytes
# it patches.
ARCHES = {
    "x64": {"machine": ("x64", IMAGE_FILE_MACHINE_AMD64), "magic": ("PE32+", PE32_PLUS_MAGIC),
            "relocation": IMAGE_REL_BASED_DIR64, "width": 8},
    "ia32": {"machine": ("IA32", IMAGE_FILE_MACHINE_I386), "magic": ("PE32", PE32_MAGIC),
             "relocation": IMAGE_REL_BASED_HIGHLOW, "width": 4},
}


class CheckFailed(Exception):
    pass


def run(cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def sections(obj):
    """(name, size, flags) of every section, from readelf."""
    out = run(["readelf", "-S", "-W", obj])
    result = []
    for line in out.splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([A-Za-z]*)", line)
        if not m:
            continue
        name, size, letters = m.group(1), int(m.group(2), 16), m.group(3)
        flags = 0
        if "W" in letters:
            flags |= SHF_WRITE
        if "A" in letters:
            flags |= SHF_ALLOC
        if "X" in letters:
            flags |= SHF_EXECINSTR
        result.append((name, size, flags))
    return result


def undefined_symbols(obj):
    out = run(["nm", "-u", obj])
    return sorted({line.split()[-1] for line in out.splitlines() if line.strip()})


def parse_callgraph(ci_files):
    """Nodes (title -> (label, frame bytes, qualifier)) and edges from .ci files."""
    nodes, edges = {}, {}
    node_re = re.compile(r'node: \{ title: "([^"]+)" label: "([^"]*)"')
    edge_re = re.compile(r'edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"')
    for path in ci_files:
        with open(path) as f:
            for line in f:
                m = node_re.search(line)
                if m:
                    title, label = m.group(1), m.group(2)
                    size_m = re.search(r"\\n(\d+) bytes \(([^)]*)\)", label)
                    if size_m:
                        entry = (label.split("\\n")[0], int(size_m.group(1)), size_m.group(2))
                        nodes[title] = entry
                        # Weak definitions are titled "file:name"; callers name them plainly.
                        if ":" in title:
                            nodes[title.rsplit(":", 1)[1]] = entry
                    elif title not in nodes:
                        nodes[title] = (label.split("\\n")[0], None, "external")
                    continue
                m = edge_re.search(line)
                if m:
                    edges.setdefault(m.group(1), set()).add(m.group(2))
    return nodes, edges


# Per architecture: the linker's emulation for the object, and the bytes a
# call pushes (its return address).
OBJECT_ARCHES = {"x64": {"emulation": "elf_x86_64", "return_address": 8},
                 "ia32": {"emulation": "elf_i386", "return_address": 4}}


def deepest(nodes, edges, root, max_repeat=2, return_address=8):
    """Largest sum of frames along a call path from root. A function may occur
    twice on a path: the formatter calls itself once for its sub-formats.
    Every call also pushes a return address (8 bytes on x64, 4 on IA32)."""
    problems = set()

    def walk(name, on_path):
        label, frame, kind = nodes.get(name, (name, None, "external"))
        if frame is None:
            if name != "__indirect_call":
                problems.add(f"no stack figure for {label}")
            return 0, [label]
        if "dynamic" in kind and "bounded" not in kind:
            problems.add(f"unbounded dynamic stack in {label}")
        best, best_path = 0, []
        for callee in sorted(edges.get(name, ())):
            if on_path.count(callee) >= max_repeat:
                continue
            depth, path = walk(callee, on_path + [callee])
            if depth + return_address > best:
                best, best_path = depth + return_address, path
        return frame + best, [label] + best_path

    depth, path = walk(root, [root])
    return depth, path, sorted(problems)



def parse_lld_map(path):
    """Symbols (name -> RVA) and input sections ((name, alignment)) of an
    lld-link /lldmap file. Its columns: Address Size Align Out In Symbol;
    after the three numbers an output section's name starts at once, an input
    section's 8 columns in, a symbol's 16."""
    symbols, inputs = {}, []
    with open(path) as f:
        lines = f.read().splitlines()
    if not lines or lines[0].split()[:3] != ["Address", "Size", "Align"]:
        raise CheckFailed(f"{path}: not an lld-link map (/lldmap)")
    for line in lines[1:]:
        m = re.match(r"([0-9a-fA-F]{8}) ([0-9a-fA-F]{8}) +(\d+) (.*)$", line)
        if not m:
            continue
        address, align, rest = int(m.group(1), 16), int(m.group(3)), m.group(4)
        indent = len(rest) - len(rest.lstrip(" "))
        name = rest.strip()
        if indent >= 16:
            symbols.setdefault(name, address)
        elif indent >= 8:
            inputs.append((name, align))
    return symbols, inputs


def load_pe(path):
    try:
        with open(path, "rb") as f:
            data = f.read()
        return data, pefile.PE(data=data, fast_load=True)
    except OSError as e:
        raise CheckFailed(f"{path}: {e.strerror}")
    except pefile.PEFormatError as e:
        raise CheckFailed(f"{path}: not a PE image ({e.value})")


def section_name(section):
    return section.Name.rstrip(b"\0").decode("ascii", "replace")


def relocation_entries(pe, data):
    """(type, RVA) of every base relocation, read from the directory itself."""
    directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[DIRECTORY_BASERELOC]
    if directory.Size == 0:
        return []
    try:
        start = pe.get_offset_from_rva(directory.VirtualAddress)
    except pefile.PEFormatError:
        start = None
    if start is None or start + directory.Size > len(data):
        raise CheckFailed("base relocation directory outside the file")
    blob, entries, offset = data[start:start + directory.Size], [], 0
    while offset < len(blob):
        if len(blob) - offset < 8:
            raise CheckFailed(f"base relocation block at +0x{offset:x} truncated")
        page, size = struct.unpack_from("<II", blob, offset)
        if size < 8 or size % 2 or offset + size > len(blob):
            raise CheckFailed(f"base relocation block at +0x{offset:x} has a bad size {size}")
        for (word,) in struct.iter_unpack("<H", blob[offset + 8:offset + size]):
            entries.append((word >> 12, page + (word & 0xFFF)))
        offset += size
    return entries


def classify_sections(pe):
    """Section -> "code", "rodata" or "reloc"; raises on anything else."""
    reloc = pe.OPTIONAL_HEADER.DATA_DIRECTORY[DIRECTORY_BASERELOC]
    kinds = []
    for section in pe.sections:
        flags = section.Characteristics
        if reloc.Size and section.VirtualAddress == reloc.VirtualAddress:
            kinds.append("reloc")
        elif flags & (IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE):
            kinds.append("code")
        elif flags & IMAGE_SCN_CNT_INITIALIZED_DATA:
            kinds.append("rodata")
        else:
            kinds.append(None)
    return kinds


def pe_figures(pe, data):
    figures = {"file_bytes": len(data), "code_bytes": 0, "rodata_bytes": 0, "reloc_bytes": 0}
    for section, kind in zip(pe.sections, classify_sections(pe)):
        if kind:
            figures[f"{kind}_bytes"] += section.Misc_VirtualSize
    figures["relocations"] = sum(1 for kind, _ in relocation_entries(pe, data)
                                 if kind != IMAGE_REL_BASED_ABSOLUTE)
    return figures


def pe_breaches(pe, data, symbols, inputs, entry, arch="x64"):
    """Every rule of a PEIM image of the architecture the file breaks, as one
    line each."""
    errors = []
    rules = ARCHES[arch]
    header, optional = pe.FILE_HEADER, pe.OPTIONAL_HEADER
    machine_name, machine = rules["machine"]
    if header.Machine != machine:
        errors.append(f"machine 0x{header.Machine:x}, not {machine_name} (0x{machine:x})")
    magic_name, magic = rules["magic"]
    if optional.Magic != magic:
        errors.append(f"optional header magic 0x{optional.Magic:x}, not {magic_name} "
                      f"(0x{magic:x})")
        return errors  # the rest of the optional header means something else
    if optional.Subsystem != IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER:
        errors.append(f"subsystem {optional.Subsystem}, not EFI boot service driver (11)")
    if header.Characteristics & IMAGE_FILE_RELOCS_STRIPPED:
        errors.append("relocations stripped: the image cannot be loaded at another address")
    if optional.FileAlignment != optional.SectionAlignment:
        errors.append(f"file alignment 0x{optional.FileAlignment:x} != section alignment "
                      f"0x{optional.SectionAlignment:x}: the file is not laid out as in memory")
    if optional.SizeOfImage > len(data):
        errors.append(f"the image takes {optional.SizeOfImage} bytes in memory, the file has "
                      f"{len(data)}: it cannot run in place")

    code = []
    for section, kind in zip(pe.sections, classify_sections(pe)):
        name = section_name(section)
        if section.Characteristics & IMAGE_SCN_MEM_WRITE:
            errors.append(f"writable section {name}")
        elif kind is None:
            errors.append(f"section {name} is neither code, read-only data nor relocations")
        if section.PointerToRawData != section.VirtualAddress:
            errors.append(f"section {name} at file offset 0x{section.PointerToRawData:x} but "
                          f"RVA 0x{section.VirtualAddress:x}: the file is not laid out as in memory")
        if section.Misc_VirtualSize > section.SizeOfRawData:
            errors.append(f"section {name} takes {section.Misc_VirtualSize} bytes in memory but "
                          f"has {section.SizeOfRawData} in the file")
        if kind == "code":
            code.append((section.VirtualAddress, section.VirtualAddress + section.Misc_VirtualSize))

    for index, directory in enumerate(optional.DATA_DIRECTORY):
        if index == DIRECTORY_BASERELOC or (directory.VirtualAddress == 0 and directory.Size == 0):
            continue
        what = "imports" if index in IMPORT_DIRECTORIES else "a directory a PEIM does not have"
        errors.append(f"{what}: {DIRECTORY_NAMES[index]} directory at RVA "
                      f"0x{directory.VirtualAddress:x}, {directory.Size} bytes")

    allowed = rules["relocation"]
    try:
        for kind, rva in relocation_entries(pe, data):
            if kind == IMAGE_REL_BASED_ABSOLUTE:
                continue
            if kind != allowed:
                name = RELOCATION_TYPES.get(kind, "unknown")
                errors.append(f"relocation {name} ({kind}) at RVA 0x{rva:x}: only "
                              f"{RELOCATION_TYPES[allowed]} is allowed")
            elif rva + rules["width"] > optional.SizeOfImage:
                errors.append(f"relocation at RVA 0x{rva:x} outside the image")
    except CheckFailed as e:
        errors.append(str(e))

    entry_rva = optional.AddressOfEntryPoint
    # IA32's C names carry a leading underscore in the object (the cdecl
    # decoration); the linker's /entry takes the plain name.
    if arch == "ia32" and entry not in symbols and f"_{entry}" in symbols:
        entry = f"_{entry}"
    if entry not in symbols:
        errors.append(f"{entry} is not in the linker map")
    elif symbols[entry] != entry_rva:
        errors.append(f"entry point at RVA 0x{entry_rva:x}, but {entry} is at RVA "
                      f"0x{symbols[entry]:x}")
    if not any(start <= entry_rva < end for start, end in code):
        errors.append(f"entry point at RVA 0x{entry_rva:x} is not in a code section")

    for name, align in inputs:
        if align > optional.SectionAlignment:
            errors.append(f"input section {name} needs {align}-byte alignment, the image's "
                          f"sections are {optional.SectionAlignment}-byte aligned")
    return errors


def check_pe(args):
    try:
        data, pe = load_pe(args.image)
        symbols, inputs = parse_lld_map(args.map)
        errors = pe_breaches(pe, data, symbols, inputs, args.entry, args.arch)
    except (CheckFailed, OSError) as e:
        errors = [str(e)]
    if not errors:
        return 0
    for e in errors:
        print(f"firmware check FAILED: {args.image}: {e}", file=sys.stderr)
    try:
        os.remove(args.image)
    except OSError:
        pass
    return 1


def check_object(args):
    out_dir = os.path.dirname(args.out)
    os.makedirs(out_dir, exist_ok=True)
    arch = OBJECT_ARCHES[args.arch]
    stem = os.path.splitext(os.path.basename(args.out))[0]
    module_only = os.path.join(out_dir, f"{stem}-module.o")
    ld = [args.ld, "-m", arch["emulation"], "-r"]
    try:
        run(ld + ["-o", module_only] + args.module)
        run(ld + ["-o", args.out, module_only] + args.machine)
    except subprocess.CalledProcessError as e:
        reason = (e.stderr or "").strip().splitlines()
        print(f"firmware check FAILED: linking the {args.arch} object: "
              f"{reason[0] if reason else f'{args.ld} exited with {e.returncode}'}",
              file=sys.stderr)
        return 1
    budgets = {}
    for budget in args.stack_budget:
        name, _, value = budget.partition("=")
        if not value.isdigit():
            raise SystemExit(f"firmware check: --stack-budget {budget}: not NAME=BYTES")
        budgets[name] = int(value)

    errors = []
    stray = [s for s in undefined_symbols(module_only) if not s.startswith("Machine")]
    if stray:
        errors.append("undefined symbols outside the machine boundary: " + ", ".join(stray))
    left = undefined_symbols(args.out)
    if left:
        errors.append("undefined symbols after linking the hardware backend: " + ", ".join(left))

    code = rodata = writable = 0
    for name, size, flags in sections(args.out):
        if not flags & SHF_ALLOC or size == 0:
            continue
        if CTOR_SECTIONS.match(name):
            errors.append(f"static constructor/destructor table {name} ({size} bytes)")
        if flags & SHF_WRITE:
            writable += size
            errors.append(f"writable section {name} ({size} bytes)")
        elif flags & SHF_EXECINSTR:
            code += size
        else:
            rodata += size

    report = {"arch": args.arch, "compiler": args.compiler, "code_bytes": code,
              "rodata_bytes": rodata, "writable_bytes": writable, "stack": {}}
    print(f"firmware object: {args.out}")
    print(f"  code bytes:           {code}")
    print(f"  read-only data bytes: {rodata}")
    print(f"  writable bytes:       {writable}")

    ci_files = [os.path.splitext(o)[0] + ".ci" for o in args.module + args.machine]
    ci_files = [c for c in ci_files if os.path.exists(c)]
    if ci_files:
        nodes, edges = parse_callgraph(ci_files)
        by_plain = {}
        for title, (label, _, _) in nodes.items():
            plain = re.sub(r"\(.*", "", label).split()[-1] if label else title
            by_plain.setdefault(plain, title)
        for name in args.entry + args.notify:
            title = name if name in nodes else by_plain.get(name)
            if title is None:
                errors.append(f"no call graph node for {name}")
                continue
            depth, path, problems = deepest(nodes, edges, title,
                                            return_address=arch["return_address"])
            report["stack"][name] = {"bytes": depth, "path": path, "problems": problems}
            budget = budgets.get(name)
            print(f"  worst-case stack of {name}: {depth} bytes (module frames + return addresses)"
                  + (f", budget {budget}" if budget is not None else ""))
            print("    deepest path: " + " -> ".join(re.sub(r"\(.*", "", p).split()[-1] for p in path))
            for p in problems:
                errors.append(f"the stack of {name} cannot be bounded: {p}")
            if budget is not None:
                report["stack"][name]["budget"] = budget
                if depth > budget:
                    errors.append(f"worst-case stack of {name} is {depth} bytes, over its budget "
                                  f"of {budget}")
        for name in budgets:
            if name not in args.entry + args.notify:
                errors.append(f"--stack-budget {name}={budgets[name]}: not an entry point or "
                              "notify function")
    elif budgets:
        errors.append("stack budgets given but no call graph (-fcallgraph-info=su) found")
    else:
        print("  stack depth: not computed (needs g++ -fcallgraph-info=su)")

    if args.pe:
        try:
            data, pe = load_pe(args.pe)
            report["pe"] = pe_figures(pe, data)
        except CheckFailed as e:
            errors.append(str(e))
        else:
            print(f"PE image: {args.pe}")
            print(f"  file bytes:           {report['pe']['file_bytes']}")
            print(f"  code bytes:           {report['pe']['code_bytes']}")
            print(f"  read-only data bytes: {report['pe']['rodata_bytes']}")
            print(f"  relocation bytes:     {report['pe']['reloc_bytes']} "
                  f"({report['pe']['relocations']} fixups)")
    if args.ffs:
        try:
            report["ffs_bytes"] = os.path.getsize(args.ffs)
        except OSError as e:
            errors.append(f"{args.ffs}: {e.strerror}")
        else:
            print(f"firmware file: {args.ffs}")
            print(f"  file bytes:           {report['ffs_bytes']}")

    footprint = os.path.join(out_dir, "footprint.json" if args.arch == "x64"
                             else f"footprint.{args.arch}.json")
    if errors:
        for e in errors:
            print(f"firmware check FAILED: {e}", file=sys.stderr)
        for path in (args.out, footprint):
            try:
                os.remove(path)
            except OSError:
                pass
        return 1
    with open(footprint, "w") as f:
        json.dump(report, f, indent=2)
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="command", required=True)
    pe = sub.add_parser("pe", help="check a PE32 or PE32+ image")
    pe.add_argument("--image", required=True)
    pe.add_argument("--map", required=True, help="lld-link /lldmap output of the link")
    pe.add_argument("--entry", required=True, help="symbol the entry point must be")
    pe.add_argument("--arch", choices=sorted(ARCHES), default="x64",
                    help="the architecture the image must be built for (default x64)")
    obj = sub.add_parser("object", help="link and check the firmware object; footprint")
    obj.add_argument("--arch", choices=sorted(OBJECT_ARCHES), default="x64")
    obj.add_argument("--stack-budget", action="append", default=[], metavar="NAME=BYTES",
                     help="fail when NAME's worst-case stack passes BYTES")
    obj.add_argument("--ld", required=True)
    obj.add_argument("--out", required=True)
    obj.add_argument("--compiler", default="")
    obj.add_argument("--module", nargs="+", required=True)
    obj.add_argument("--machine", nargs="+", required=True)
    obj.add_argument("--entry", action="append", default=[])
    obj.add_argument("--notify", action="append", default=[])
    obj.add_argument("--pe", help="PE32+ image whose footprint is reported with the object's")
    obj.add_argument("--ffs", help="firmware file whose size is reported with the object's")
    args = ap.parse_args()
    return check_pe(args) if args.command == "pe" else check_object(args)


if __name__ == "__main__":
    sys.exit(main())
