"""The little of a PE32+ image the tool needs (Microsoft PE and COFF): its
alignment, whether it can run in place, and rebasing by its base
relocations."""
import struct

from .common import FwvolError

PE32_PLUS_MAGIC = 0x20B
DIR64 = 10
ABSOLUTE = 0


class PeImage:
    def __init__(self, data, what="PE image"):
        self.data = bytearray(data)
        self.what = what
        try:
            self._parse()
        except struct.error:
            raise FwvolError(f"{what}: truncated PE image")

    def _parse(self):
        d = self.data
        if d[:2] != b"MZ":
            raise FwvolError(f"{self.what}: not a PE image (no MZ header)")
        pe = struct.unpack_from("<I", d, 0x3C)[0]
        if d[pe:pe + 4] != b"PE\0\0":
            raise FwvolError(f"{self.what}: not a PE image (no PE signature)")
        sections, optional_size = struct.unpack_from("<xxH12xH", d, pe + 4)
        self.optional = pe + 24
        if struct.unpack_from("<H", d, self.optional)[0] != PE32_PLUS_MAGIC:
            raise FwvolError(f"{self.what}: not a PE32+ image")
        (self.image_base, self.section_alignment, self.file_alignment) = struct.unpack_from(
            "<QII", d, self.optional + 24)
        self.size_of_image = struct.unpack_from("<I", d, self.optional + 56)[0]
        self.directories = self.optional + 112
        self.sections = []
        table = self.optional + optional_size
        for index in range(sections):
            virtual_size, rva, raw_size, raw = struct.unpack_from("<IIII", d, table + 40 * index + 8)
            self.sections.append((rva, virtual_size, raw, raw_size))
        if table + 40 * sections > len(d):
            raise FwvolError(f"{self.what}: truncated PE image")

    def runs_in_place(self):
        """True when the file is laid out as the image is in memory."""
        return (self.file_alignment == self.section_alignment
                and self.size_of_image <= len(self.data)
                and all(raw == rva and size <= raw_size
                        for rva, size, raw, raw_size in self.sections))

    def relocation_sites(self):
        """RVA of every DIR64 fixup; refuses any other kind."""
        try:
            return self._relocation_sites()
        except struct.error:
            raise FwvolError(f"{self.what}: base relocations past the end of the image")

    def _relocation_sites(self):
        rva, size = struct.unpack_from("<II", self.data, self.directories + 5 * 8)
        sites, offset = [], rva
        while offset < rva + size:
            page, block = struct.unpack_from("<II", self.data, offset)
            if block < 8 or offset + block > rva + size:
                raise FwvolError(f"{self.what}: bad base relocation block at RVA 0x{offset:x}")
            for (entry,) in struct.iter_unpack("<H", self.data[offset + 8:offset + block]):
                kind = entry >> 12
                if kind == DIR64:
                    sites.append(page + (entry & 0xFFF))
                elif kind != ABSOLUTE:
                    raise FwvolError(f"{self.what}: base relocation of type {kind} "
                                     f"at RVA 0x{page + (entry & 0xFFF):x}: only DIR64 is handled")
            offset += block
        return sites

    def rebased(self, address):
        """The image's bytes with every fixup moved to run at address."""
        if not self.runs_in_place():
            raise FwvolError(f"{self.what}: its file is not laid out as in memory, it cannot "
                             "run in place")
        if address % self.section_alignment:
            raise FwvolError(f"{self.what}: address 0x{address:x} is not a multiple of its "
                             f"section alignment {self.section_alignment}")
        delta = address - self.image_base
        data = bytearray(self.data)
        for site in self.relocation_sites():
            if site + 8 > self.size_of_image:
                raise FwvolError(f"{self.what}: fixup at RVA 0x{site:x} outside the image")
            value = struct.unpack_from("<Q", data, site)[0]
            struct.pack_into("<Q", data, site, (value + delta) & 0xFFFFFFFFFFFFFFFF)
        struct.pack_into("<Q", data, self.optional + 24, address)
        # What a section's file data holds past its size in memory (the
        # linker's fill) is zero in memory once an image is loaded: make it so
        # in place too.
        for rva, size, raw, raw_size in self.sections:
            data[raw + size:raw + raw_size] = bytes(max(0, raw_size - size))
        return bytes(data)
