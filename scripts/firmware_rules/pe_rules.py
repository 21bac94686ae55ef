"""The firmware check's PE rules: what a PEIM image must be (PE32+ for x64,
PE32 for IA32), and the figures of an image for the footprint."""
import os
import re
import struct
import sys

import pefile  # Debian's python3-pefile

from firmware_rules.common import CheckFailed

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


def header_breaches(pe, data, rules):
    """The file and optional headers' rules; False as the second value when
    the optional header is of another kind and nothing more can be read."""
    errors = []
    header, optional = pe.FILE_HEADER, pe.OPTIONAL_HEADER
    machine_name, machine = rules["machine"]
    if header.Machine != machine:
        errors.append(f"machine 0x{header.Machine:x}, not {machine_name} (0x{machine:x})")
    magic_name, magic = rules["magic"]
    if optional.Magic != magic:
        errors.append(f"optional header magic 0x{optional.Magic:x}, not {magic_name} "
                      f"(0x{magic:x})")
        return errors, False  # the rest of the optional header means something else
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
    return errors, True


def section_breaches(pe, code):
    """Every section read-only, of a known kind and laid out as in memory;
    the code sections' RVA ranges appended to CODE."""
    errors = []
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
    return errors


def directory_breaches(pe):
    """No data directory but the relocations: no imports above all."""
    errors = []
    for index, directory in enumerate(pe.OPTIONAL_HEADER.DATA_DIRECTORY):
        if index == DIRECTORY_BASERELOC or (directory.VirtualAddress == 0 and directory.Size == 0):
            continue
        what = "imports" if index in IMPORT_DIRECTORIES else "a directory a PEIM does not have"
        errors.append(f"{what}: {DIRECTORY_NAMES[index]} directory at RVA "
                      f"0x{directory.VirtualAddress:x}, {directory.Size} bytes")
    return errors


def relocation_breaches(pe, data, rules):
    """Only the architecture's fixup kind, each inside the image."""
    errors = []
    allowed = rules["relocation"]
    try:
        for kind, rva in relocation_entries(pe, data):
            if kind == IMAGE_REL_BASED_ABSOLUTE:
                continue
            if kind != allowed:
                name = RELOCATION_TYPES.get(kind, "unknown")
                errors.append(f"relocation {name} ({kind}) at RVA 0x{rva:x}: only "
                              f"{RELOCATION_TYPES[allowed]} is allowed")
            elif rva + rules["width"] > pe.OPTIONAL_HEADER.SizeOfImage:
                errors.append(f"relocation at RVA 0x{rva:x} outside the image")
    except CheckFailed as e:
        errors.append(str(e))
    return errors


def entry_breaches(pe, symbols, entry, arch, code):
    """The entry point where the linker map puts ENTRY, inside code."""
    errors = []
    entry_rva = pe.OPTIONAL_HEADER.AddressOfEntryPoint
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
    return errors


def pe_breaches(pe, data, symbols, inputs, entry, arch="x64"):
    """Every rule of a PEIM image of the architecture the file breaks, as one
    line each."""
    rules = ARCHES[arch]
    errors, readable = header_breaches(pe, data, rules)
    if not readable:
        return errors
    code = []
    errors += section_breaches(pe, code)
    errors += directory_breaches(pe)
    errors += relocation_breaches(pe, data, rules)
    errors += entry_breaches(pe, symbols, entry, arch, code)
    alignment = pe.OPTIONAL_HEADER.SectionAlignment
    for name, align in inputs:
        if align > alignment:
            errors.append(f"input section {name} needs {align}-byte alignment, the image's "
                          f"sections are {alignment}-byte aligned")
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
