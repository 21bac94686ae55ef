"""The little of a PE32 or PE32+ image the tool needs (the Microsoft Portable
Executable and Common Object File Format Specification): its machine, its
alignment, whether the file holds all of it, whether it can run in place, and
rebasing by its base relocations. A TE image (the terse executable of the UEFI
Platform Initialization Specification) is read for its machine only."""
import struct

from .common import FwvolError

PE32_MAGIC = 0x10B
PE32_PLUS_MAGIC = 0x20B
TE_SIGNATURE = b"VZ"
TE_HEADER_SIZE = 40
COFF_HEADER_SIZE = 20
SECTION_HEADER_SIZE = 40
BASE_RELOCATION_DIRECTORY = 5

# Base relocation types, and the bytes each one fixes up.
ABSOLUTE = 0
HIGHLOW = 3
DIR64 = 10
FIXUP_WIDTH = {HIGHLOW: 4, DIR64: 8}

# What each optional header holds where: (its size up to the data
# directories, the offset and width of ImageBase, the offset of
# NumberOfRvaAndSizes), and the one fixup kind an image of it may carry.
LAYOUTS = {PE32_MAGIC: (96, 28, 4, 92), PE32_PLUS_MAGIC: (112, 24, 8, 108)}
FIXUP_OF = {PE32_MAGIC: HIGHLOW, PE32_PLUS_MAGIC: DIR64}
FORMAT_NAMES = {PE32_MAGIC: "PE32", PE32_PLUS_MAGIC: "PE32+"}
FIXUP_NAMES = {HIGHLOW: "HIGHLOW", DIR64: "DIR64"}

MACHINE_NAMES = {
    0x014C: "IA32", 0x8664: "x64", 0x0200: "Itanium", 0x0EBC: "EBC", 0x01C2: "ARM",
    0xAA64: "AArch64", 0x5032: "RISC-V 32", 0x5064: "RISC-V 64", 0x6264: "LoongArch64",
}


def machine_text(machine):
    """A machine as the tool names it: 0x14C (IA32), 0x8664 (x64), ..."""
    name = MACHINE_NAMES.get(machine)
    return f"0x{machine:X} ({name})" if name else f"0x{machine:X}"


def machine_of(data):
    """The machine field of a PE or TE image, read alone (None when data has
    neither header): enough to tell what an image is built for, whether or
    not the rest of it is sound."""
    if data[:2] == TE_SIGNATURE and len(data) >= 4:
        return struct.unpack_from("<H", data, 2)[0]
    if data[:2] == b"MZ" and len(data) >= 0x40:
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] == b"PE\0\0" and len(data) >= pe + 6:
            return struct.unpack_from("<H", data, pe + 4)[0]
    return None


def power_of_two(value):
    return value > 0 and value & (value - 1) == 0


class PeImage:
    """A PE32 or PE32+ image whose file holds all of its headers, sections
    and base relocations (refused otherwise)."""

    def __init__(self, data, what="PE image"):
        self.data = bytes(data)
        self.what = what
        self._parse()

    def _fail(self, text):
        raise FwvolError(f"{self.what}: {text}" if self.what else text)

    def _parse(self):
        d = self.data
        if d[:2] != b"MZ":
            self._fail("not a PE image (no MZ header)")
        if len(d) < 0x40:
            self._fail(f"truncated PE image: {len(d)} bytes, not even a DOS header")
        pe = struct.unpack_from("<I", d, 0x3C)[0]
        if d[pe:pe + 4] != b"PE\0\0":
            self._fail("not a PE image (no PE signature)")
        self.optional = pe + 4 + COFF_HEADER_SIZE
        if len(d) < self.optional + 2:
            self._fail(f"truncated PE image: its headers run past the end of the file "
                       f"({len(d)} bytes)")
        self.machine, sections, optional_size = struct.unpack_from("<HH12xH", d, pe + 4)
        self.magic = struct.unpack_from("<H", d, self.optional)[0]
        if self.magic not in LAYOUTS:
            self._fail(f"not a PE32 or PE32+ image (optional header magic 0x{self.magic:X})")
        self.format = FORMAT_NAMES[self.magic]
        fixed, base_offset, self.base_width, count_offset = LAYOUTS[self.magic]
        table = self.optional + optional_size
        if optional_size < fixed:
            self._fail(f"optional header of {optional_size} bytes, a {self.format} one has "
                       f"{fixed} at least")
        headers_end = table + SECTION_HEADER_SIZE * sections
        if headers_end > len(d):
            self._fail(f"truncated PE image: its headers run to 0x{headers_end:x}, the file "
                       f"has {len(d)} bytes")
        self.base_field = self.optional + base_offset
        self.image_base = int.from_bytes(d[self.base_field:self.base_field + self.base_width],
                                         "little")
        (self.section_alignment, self.file_alignment) = struct.unpack_from("<II", d,
                                                                           self.optional + 32)
        self.size_of_image, self.size_of_headers = struct.unpack_from("<II", d,
                                                                      self.optional + 56)
        self.entry_point = struct.unpack_from("<I", d, self.optional + 16)[0]
        self.subsystem = struct.unpack_from("<H", d, self.optional + 68)[0]
        if not power_of_two(self.section_alignment) or not power_of_two(self.file_alignment):
            self._fail(f"bad alignment (sections {self.section_alignment}, file "
                       f"{self.file_alignment}): each must be a power of two")
        if self.size_of_headers > len(d):
            self._fail(f"truncated PE image: its headers claim {self.size_of_headers} bytes, "
                       f"the file has {len(d)}")
        directories = min(struct.unpack_from("<I", d, self.optional + count_offset)[0],
                          (optional_size - fixed) // 8)
        self.directories = self.optional + fixed
        self.sections = []
        for index in range(sections):
            header = table + SECTION_HEADER_SIZE * index
            raw_name = d[header:header + 8].rstrip(b"\0")
            # A name is shown only if it is plain text (it goes into a
            # message of one line).
            name = raw_name.decode() if raw_name and all(0x21 <= c < 0x7F for c in raw_name) \
                else f"#{index + 1}"
            virtual_size, rva, raw_size, raw = struct.unpack_from("<IIII", d, header + 8)
            if raw_size and raw + raw_size > len(d):
                self._fail(f"truncated PE image: section {name} runs to "
                           f"0x{raw + raw_size:x}, the file has {len(d)} bytes")
            if rva + max(virtual_size, raw_size) > self.size_of_image:
                self._fail(f"section {name} ends at RVA "
                           f"0x{rva + max(virtual_size, raw_size):x}, past the image's "
                           f"0x{self.size_of_image:x} bytes")
            self.sections.append((rva, virtual_size, raw, raw_size))
        self.fixups = []  # (type, RVA), in their order
        if directories > BASE_RELOCATION_DIRECTORY:
            rva, size = struct.unpack_from("<II", d, self.directories
                                           + 8 * BASE_RELOCATION_DIRECTORY)
            if size:
                self.fixups = self._parse_relocations(rva, size)

    def file_offset(self, rva, size):
        """Where the file holds the size bytes at rva; None if it does not
        hold all of them (they lie past a section's file data, or in none)."""
        if rva + size <= self.size_of_headers:
            return rva
        for start, _, raw, raw_size in self.sections:
            if start <= rva and rva + size <= start + raw_size:
                return raw + rva - start
        return None

    def _parse_relocations(self, rva, size):
        offset = self.file_offset(rva, size)
        if offset is None:
            self._fail(f"truncated PE image: its base relocations (0x{size:x} bytes at RVA "
                       f"0x{rva:x}) run past the file")
        fixups, position, end = [], offset, offset + size
        while position < end:
            if end - position < 8:
                self._fail(f"bad base relocation block at RVA 0x{rva + position - offset:x}")
            page, block = struct.unpack_from("<II", self.data, position)
            if block < 8 or position + block > end:
                self._fail(f"bad base relocation block at RVA 0x{rva + position - offset:x}")
            for (entry,) in struct.iter_unpack("<H", self.data[position + 8:position + block
                                                               - (block - 8) % 2]):
                kind = entry >> 12
                if kind != ABSOLUTE:
                    fixups.append((kind, page + (entry & 0xFFF)))
            position += block
        return fixups

    def runs_in_place(self):
        """True when the file is laid out as the image is in memory."""
        return (self.file_alignment == self.section_alignment
                and self.size_of_image <= len(self.data)
                and all(raw == rva and size <= raw_size
                        for rva, size, raw, raw_size in self.sections))

    def check_address(self, address):
        """Refuses an address the image cannot run at: past 64 bits, an image
        that would cross the end of the address space (or, for PE32, 4 GiB),
        or off its section alignment."""
        limit = 1 << (8 * self.base_width)
        if address >= 1 << 64:
            self._fail(f"address 0x{address:x} does not fit in 64 bits")
        if address + self.size_of_image > limit:
            where = "4 GiB, the end of a PE32 image's address space" if self.base_width == 4 \
                else "the end of the 64-bit address space"
            self._fail(f"at 0x{address:x} its 0x{self.size_of_image:x} bytes would run past "
                       f"{where}")
        if address % self.section_alignment:
            self._fail(f"address 0x{address:x} is not a multiple of its section alignment "
                       f"{self.section_alignment}")

    def rebased(self, address):
        """The image's bytes with every fixup moved to run at address."""
        if not self.runs_in_place():
            self._fail("its file is not laid out as in memory, it cannot run in place")
        self.check_address(address)
        kind_wanted = FIXUP_OF[self.magic]
        mask = (1 << (8 * self.base_width)) - 1
        delta = address - self.image_base
        data = bytearray(self.data)
        for kind, site in self.fixups:
            if kind != kind_wanted:
                self._fail(f"base relocation of type {kind} at RVA 0x{site:x}: only "
                           f"{FIXUP_NAMES[kind_wanted]} is handled in a {self.format} image")
            width = FIXUP_WIDTH[kind]
            if site + width > self.size_of_image or self.file_offset(site, width) is None:
                self._fail(f"fixup at RVA 0x{site:x} outside the image")
            value = int.from_bytes(data[site:site + width], "little")
            data[site:site + width] = ((value + delta) & mask).to_bytes(width, "little")
        data[self.base_field:self.base_field + self.base_width] = address.to_bytes(
            self.base_width, "little")
        # What a section's file data holds past its size in memory (the
        # linker's fill) is zero in memory once an image is loaded: make it so
        # in place too.
        for rva, size, raw, raw_size in self.sections:
            data[raw + size:raw + raw_size] = bytes(max(0, raw_size - size))
        return bytes(data)
