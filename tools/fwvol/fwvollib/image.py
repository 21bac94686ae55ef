"""A whole firmware image as a tree: the volumes in a flash image, their
files, the sections of those files, and what some sections hold (a volume,
or a section stream, compressed with LZMA or not). An edit deep inside
changes the bytes of every level above it: each level rebuilds only if
something below it changed, and then fixes its own sizes and checksums."""
import lzma
import struct
import zlib

from . import ffs
from .common import FwvolError, parse_guid
from .volume import SIGNATURE, Volume

LZMA_GUID = parse_guid("EE4E5898-3914-4259-9D6E-DC7BD79403CF")
CRC32_GUID = parse_guid("FC1BCDB0-7D31-49AA-936A-A4600D9DD083")
# A compression section (EFI_COMPRESSION_SECTION) whose content is stored as is.
NOT_COMPRESSED = 0x00


class SectionNode:
    """A section and, for the kinds the tool opens, what it holds (.child: a
    Volume or a SectionStream)."""

    def __init__(self, section, where):
        self.section = section
        self.where = where
        self.child = None
        self.lzma_header = None
        raw, kind = section.raw, section.type
        if kind == ffs.SECTION_VOLUME_IMAGE:
            if section.body[40:44] == SIGNATURE:
                self.child = Volume(section.body, f"{where}: volume")
        elif kind == ffs.SECTION_GUID_DEFINED:
            data = raw[section.data_offset:]
            if section.guid == LZMA_GUID:
                self.lzma_header = data[:13]
                self.child = SectionStream(decompress(data, where), f"{where}: LZMA")
            elif section.guid == CRC32_GUID or not (section.guided_attributes
                                                    & ffs.GUIDED_PROCESSING_REQUIRED):
                self.child = optional_stream(data, where)
        elif kind == ffs.SECTION_COMPRESSION:
            if len(section.body) >= 5 and section.body[4] == NOT_COMPRESSED:
                self.child = optional_stream(section.body[5:], where)

    def changed(self):
        return self.child is not None and self.child.changed()

    def serialize(self):
        if not self.changed():
            return self.section.raw
        section, inner = self.section, self.child.serialize()
        if section.type == ffs.SECTION_VOLUME_IMAGE:
            return section.raw[:section.header_size] + inner
        if section.type == ffs.SECTION_COMPRESSION:
            return ffs.make_section(section.type, struct.pack("<IB", len(inner), NOT_COMPRESSED)
                                    + inner)
        # GUID-defined: the part of the header after the GUID fields is kept.
        extra = bytearray(section.raw[section.header_size + 20:section.data_offset])
        if section.guid == LZMA_GUID:
            inner = compress(inner, self.lzma_header)
        elif section.guid == CRC32_GUID:
            extra[0:4] = struct.pack("<I", zlib.crc32(inner))
        fixed = 4 + 20 + len(extra)
        big = fixed + len(inner) >= 0xFFFFFF
        data_offset = fixed + (4 if big else 0)
        body = (section.guid + struct.pack("<HH", data_offset, section.guided_attributes)
                + bytes(extra) + inner)
        return ffs.make_section(ffs.SECTION_GUID_DEFINED, body)


class SectionStream:
    """The sections of a file (or of an opened section), in order."""

    def __init__(self, data, where):
        self.raw = bytes(data)
        self.nodes = [SectionNode(s, f"{where}: {s.name} section at 0x{s.offset:x}")
                      for s in ffs.parse_sections(data, where)]

    def changed(self):
        return any(node.changed() for node in self.nodes)

    def serialize(self):
        if not self.changed():
            return self.raw
        out = bytearray()
        for node in self.nodes:
            start = len(out) + (-len(out)) % 4
            moved = start - node.section.offset
            if moved and node.section.type in (ffs.SECTION_PE32, ffs.SECTION_VOLUME_IMAGE):
                alignment = section_alignment(node.section)
                if moved % alignment:
                    raise FwvolError(f"{node.where}: would move by {moved} bytes, off its "
                                     f"{alignment}-byte alignment")
            out += bytes(start - len(out)) + node.serialize()
        return bytes(out)


def optional_stream(data, where):
    """The sections in data, or None if data is something else (a section
    the tool need not open)."""
    try:
        return SectionStream(data, where)
    except FwvolError:
        return None


def section_alignment(section):
    if section.type == ffs.SECTION_PE32:
        from .pe import PeImage
        return PeImage(section.body, "PE32 section").section_alignment
    attributes = struct.unpack_from("<I", section.body, 44)[0]
    return 1 << ((attributes >> 16) & 0x1F)


def decompress(data, where):
    """An LZMA section's content (the 13-byte header of the LZMA 'alone'
    format, then the stream) as the firmware decodes it."""
    if len(data) < 13:
        raise FwvolError(f"{where}: truncated LZMA data")
    size = struct.unpack_from("<Q", data, 5)[0]
    decoder = lzma.LZMADecompressor(format=lzma.FORMAT_ALONE)
    try:
        out = decoder.decompress(data)
    except lzma.LZMAError as e:
        raise FwvolError(f"{where}: LZMA data does not decompress ({e})")
    if len(out) != size:
        raise FwvolError(f"{where}: LZMA data gives {len(out)} bytes, its header says {size}")
    return out


def compress(data, template):
    """data compressed with the parameters of an existing LZMA header
    (literal context, position bits, dictionary size), its real size written
    into the header (Python writes 'unknown' and an end marker; decoders that
    know the size stop there)."""
    props, dictionary = template[0], struct.unpack_from("<I", template, 1)[0]
    lc, rest = props % 9, props // 9
    lp, pb = rest % 5, rest // 5
    filters = [{"id": lzma.FILTER_LZMA1, "dict_size": dictionary, "lc": lc, "lp": lp, "pb": pb}]
    out = bytearray(lzma.compress(data, format=lzma.FORMAT_ALONE, filters=filters))
    struct.pack_into("<Q", out, 5, len(data))
    return bytes(out)


def plausible_volume(data, start):
    """A volume header at start, as far as its fixed fields tell (whether it
    is sound is for Volume to say)."""
    if start < 0 or start % 8 or len(data) - start < 0x48:
        return False
    length, header_length, revision = struct.unpack_from("<Q8xH5xB", data, start + 32)
    return revision in (1, 2) and 0x48 <= header_length <= length and header_length % 8 == 0


class FlashImage:
    """A flash image (or a single volume file): the volumes found in it."""

    def __init__(self, data, what):
        self.raw = bytes(data)
        self.what = what
        self.volumes = []  # (offset, Volume)
        offset = 0
        while True:
            found = self.raw.find(SIGNATURE, offset + 40)
            if found < 0:
                break
            start = found - 40
            if not plausible_volume(self.raw, start):
                offset = start + 1
                continue
            length = struct.unpack_from("<Q", self.raw, start + 32)[0]
            if length > len(self.raw) - start:
                raise FwvolError(f"{what}: volume at 0x{start:x} claims 0x{length:x} bytes, "
                                 f"0x{len(self.raw) - start:x} are left: truncated")
            self.volumes.append((start, Volume(self.raw[start:start + length],
                                               f"{what}: volume at 0x{start:x}")))
            offset = start + length
        if not self.volumes:
            raise FwvolError(f"{what}: no firmware volume in it")

    def all_volumes(self):
        """Every volume, nested ones too, depth first: (volume, path)."""
        for offset, volume in self.volumes:
            yield from walk_volume(volume, [f"volume {volume.label} at 0x{offset:x}"])

    def changed(self):
        return any(v.changed() for _, v in self.volumes)

    def serialize(self):
        out = bytearray(self.raw)
        for offset, volume in self.volumes:
            data = volume.serialize()
            out[offset:offset + len(data)] = data
        return bytes(out)


def open_stream(entry, where):
    """The section stream of a volume's file, opened once."""
    if entry.stream is None and entry.file.has_sections():
        entry.stream = SectionStream(entry.file.body, where)
    return entry.stream


def walk_volume(volume, path):
    yield volume, path
    for entry in volume.entries or ():
        if not entry.file.alive:
            continue
        stream = open_stream(entry, f"{volume.where}: file {entry.file.name}")
        if stream is not None:
            yield from walk_stream(stream, path + [f"file {entry.file.name}"])


def walk_stream(stream, path):
    for node in stream.nodes:
        if isinstance(node.child, Volume):
            yield from walk_volume(node.child, path + [f"{node.section.name} section"])
        elif isinstance(node.child, SectionStream):
            yield from walk_stream(node.child, path + [f"{node.section.name} section"])
