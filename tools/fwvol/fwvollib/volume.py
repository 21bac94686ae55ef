"""Firmware volumes (PI volume 3): the header, the files in it, and the edits
the tool makes (insert, replace, mark deleted, rebase for running in place).
A volume never changes size; its files do not move unless the one that is
replaced cannot stay where it was."""
import struct

from . import ffs
from .common import FwvolError, align_up, format_guid, parse_guid, sum16

FFS2_GUID = parse_guid("8C8CE578-8A3D-4F1C-9935-896185C32DD3")
FFS3_GUID = parse_guid("5473C07A-3DCB-4DCA-BD6F-1E9689E7349A")
NV_DATA_GUID = parse_guid("FFF12B8D-7696-4C8B-A985-2747075B4F50")
SIGNATURE = b"_FVH"
HEADER_FIXED_SIZE = 0x38
FVB2_ERASE_POLARITY = 0x00000800
FVB2_ALIGNMENT_SHIFT = 16
BLOCK_SIZE = 0x1000
# Where the flash ends that a volume may run in place from (the reset vector
# is at 0xFFFFFFF0).
FLASH_END = 1 << 32
# The largest volume fv builds (in memory, whole): more than any flash part.
LARGEST_VOLUME = 256 << 20


def placement(start, end, file):
    """Offset for file in the free range [start, end) (start 8-aligned) such
    that its data is on the alignment it asks for and the gap before it is
    empty or can hold a pad file; None if it does not fit."""
    alignment = ffs.data_alignment(file.attributes)
    offset = align_up(start + file.header_size, alignment) - file.header_size
    if 0 < offset - start < ffs.FILE_HEADER_SIZE:
        # Too small a gap for a pad file: the next aligned place.
        offset += align_up(ffs.FILE_HEADER_SIZE - (offset - start), alignment)
    return offset if offset + file.size <= end else None


class FileEntry:
    """A file of a volume at its offset; nested content (sections) is opened
    on demand by the image tree."""

    def __init__(self, offset, file):
        self.offset = offset
        self.file = file
        self.stream = None  # the section stream, once opened (image.py)

    @property
    def end(self):
        return self.offset + self.file.size


class Volume:
    def __init__(self, raw, where):
        self.raw = bytes(raw)
        self.where = where
        if len(raw) < HEADER_FIXED_SIZE + 16 or raw[40:44] != SIGNATURE:
            raise FwvolError(f"{where}: not a firmware volume")
        (self.filesystem, length, self.attributes, self.header_length, _, self.ext_offset,
         self.revision) = struct.unpack_from("<16sQ4xIHHHxB", raw, 16)
        if length != len(raw):
            raise FwvolError(f"{where}: the volume claims 0x{length:x} bytes, 0x{len(raw):x} "
                             "are there")
        if not HEADER_FIXED_SIZE + 16 <= self.header_length <= len(raw) or self.header_length % 2:
            raise FwvolError(f"{where}: bad volume header length 0x{self.header_length:x}")
        if sum16(raw[:self.header_length]) != 0:
            raise FwvolError(f"{where}: volume header checksum 0x{struct.unpack_from('<H', raw, 50)[0]:04X} "
                             "does not add up")
        self.erase_polarity = bool(self.attributes & FVB2_ERASE_POLARITY)
        self.erased = 0xFF if self.erase_polarity else 0x00
        self.name = None
        first = self.header_length
        if self.ext_offset:
            if self.ext_offset + 20 > len(raw):
                raise FwvolError(f"{where}: extended header past the volume's end")
            self.name, ext_size = struct.unpack_from("<16sI", raw, self.ext_offset)
            first = self.ext_offset + ext_size
        self.first_file = align_up(first, 8)
        self.entries = None
        if self.filesystem in (FFS2_GUID, FFS3_GUID):
            self.entries = self._parse_files()
        self.edited = False

    @property
    def label(self):
        return format_guid(self.name) if self.name else format_guid(self.filesystem)

    def _erased(self, start, end):
        return self.raw[start:end].count(self.erased) == end - start

    def _parse_files(self):
        entries, offset, raw = [], self.first_file, self.raw
        while offset + ffs.FILE_HEADER_SIZE <= len(raw):
            if self._erased(offset, offset + ffs.FILE_HEADER_SIZE):
                # Free space; a file may still stand at its end (a volume top file).
                stray = len(raw) - len(raw[offset:].lstrip(bytes([self.erased])))
                if stray == len(raw):
                    break
                if stray % 8:
                    raise FwvolError(f"{self.where}: stray bytes in free space at 0x{stray:x}")
                offset = stray
                continue
            where = f"{self.where}, offset 0x{offset:x}"
            file = ffs.FfsFile(raw[offset:offset + ffs.FILE_HEADER2_SIZE], self.erase_polarity,
                               where)
            if file.size < file.header_size or offset + file.size > len(raw):
                raise FwvolError(f"{where}: the file claims {file.size} bytes, "
                                 f"{len(raw) - offset} are left in the volume")
            file = ffs.FfsFile(raw[offset:offset + file.size], self.erase_polarity, where)
            file.check()
            alignment = ffs.data_alignment(file.attributes)
            if file.header_valid and (offset + file.header_size) % alignment:
                raise FwvolError(f"{where}: file {file.name}: its data at 0x"
                                 f"{offset + file.header_size:x} is off the {alignment}-byte "
                                 "alignment its attributes ask for")
            entries.append(FileEntry(offset, file))
            offset = align_up(offset + file.size, 8)
        return entries

    def _need_files(self):
        if self.entries is None:
            raise FwvolError(f"{self.where}: volume {self.label} holds no firmware files")

    def find(self, guid):
        """Entries of the files named guid that are not deleted."""
        if self.entries is None:
            return []
        return [e for e in self.entries if e.file.guid == guid and e.file.alive]

    def free_space(self):
        """(start, end) of the free space the file chain ends in."""
        self._need_files()
        start = self.first_file
        if self.entries and self.entries[0].offset > start:
            return start, self.entries[0].offset
        for index, entry in enumerate(self.entries):
            start = align_up(entry.end, 8)
            after = self.entries[index + 1].offset if index + 1 < len(self.entries) else len(self.raw)
            if after > start:
                return start, after
        return start, len(self.raw)

    # Edits ----------------------------------------------------------------

    def mark_deleted(self, entry):
        raw = bytearray(entry.file.raw)
        bits = (~raw[23] & 0xFF) if self.erase_polarity else raw[23]
        raw[23] = ffs.stored_state(bits | ffs.STATE_DELETED, self.erase_polarity)
        entry.file = ffs.FfsFile(raw, self.erase_polarity, entry.file.where)
        self.edited = True

    def _place(self, index, start, offset, file):
        """Puts file at offset (entry index), a pad file in [start, offset)."""
        new = [FileEntry(offset, file)]
        if offset > start:
            pad = ffs.FfsFile(ffs.pad_file(offset - start, self.erase_polarity),
                              self.erase_polarity, f"{self.where}: pad file")
            new.insert(0, FileEntry(start, pad))
        self.entries[index:index] = new
        self.edited = True

    def insert(self, file):
        """Adds file (given in either polarity) in the volume's free space."""
        self._need_files()
        if self.find(file.guid):
            raise FwvolError(f"volume {self.label} already holds file {file.name} "
                             "(replace it instead)")
        file = file.with_state(ffs.STATE_VALID_FILE, self.erase_polarity)
        start, end = self.free_space()
        offset = placement(start, end, file)
        if offset is None:
            raise FwvolError(f"no room in volume {self.label} ({self.where}): {end - start} bytes "
                             f"free, file {file.name} needs {file.size}")
        index = next((i for i, e in enumerate(self.entries) if e.offset >= end), len(self.entries))
        self._place(index, start, offset, file)

    def replace(self, entry, file):
        """Puts file in the place of entry's file if it fits there; otherwise
        the old one becomes a pad file of its size (no other file moves, no
        stale copy of the GUID stays) and the new one goes to the free space."""
        file = file.with_state(ffs.STATE_VALID_FILE, self.erase_polarity)
        index = self.entries.index(entry)
        after = self.entries[index + 1].offset if index + 1 < len(self.entries) else len(self.raw)
        follows_free = align_up(entry.end, 8) < after
        offset = entry.offset
        fits = ((offset + file.header_size) % ffs.data_alignment(file.attributes) == 0
                and offset + file.size <= after)
        gap = after - align_up(offset + file.size, 8)
        if fits and (follows_free or gap == 0 or gap >= ffs.FILE_HEADER_SIZE):
            del self.entries[index]
            self._place(index, offset, offset, file)
            if not follows_free and gap:
                self._place(index + 1, after - gap, after - gap,
                            ffs.FfsFile(ffs.pad_file(gap, self.erase_polarity),
                                        self.erase_polarity, f"{self.where}: pad file"))
            return
        entry.file = ffs.FfsFile(ffs.pad_file(entry.file.size, self.erase_polarity),
                                 self.erase_polarity, f"{self.where}: pad file")
        self.edited = True
        self.insert(file)

    def rebase(self, base):
        """Rebases the PE32 image of every file that may run in place to the
        address it stands at when the volume starts at base."""
        self._need_files()
        from .pe import PeImage
        for entry in self.entries:
            file = entry.file
            if file.type not in ffs.IN_PLACE_TYPES or not file.alive:
                continue
            raws, moved = [], False
            for section in file.sections():
                if section.type == ffs.SECTION_PE32:
                    address = (base + entry.offset + file.header_size + section.offset
                               + section.header_size)
                    image = PeImage(section.body, f"file {file.name}: PE32 image")
                    raws.append(section.raw[:section.header_size] + image.rebased(address))
                    moved = True
                else:
                    raws.append(section.raw)
            if moved:
                entry.file = file.with_body(ffs.join_sections(raws))
                self.edited = True

    def changed(self):
        """True if a file was edited, or something inside one."""
        return self.edited or any(e.stream is not None and e.stream.changed()
                                  for e in self.entries or ())

    def serialize(self):
        """The volume's bytes with every edit in place. A file whose content
        changed stays where it is if it still fits there, and moves to the
        free space otherwise."""
        if not self.changed():
            return self.raw
        for entry in [e for e in self.entries if e.stream is not None and e.stream.changed()]:
            body, entry.stream = entry.stream.serialize(), None
            self.replace(entry, entry.file.with_body(body))
        out = bytearray(self.raw[:self.first_file])
        out += bytes([self.erased]) * (len(self.raw) - self.first_file)
        for entry in self.entries:
            out[entry.offset:entry.offset + entry.file.size] = entry.file.raw
        return bytes(out)


def build(files, size=None, base=None):
    """A new FFS2 volume holding files (standalone form) in their order:
    erase polarity 1, 4 KiB blocks, aligned for its most demanding file, as
    small as they allow unless size is given; rebased to base if given."""
    alignment = max([16] + [ffs.data_alignment(f.attributes) for f in files])
    if base is not None and base % alignment:
        raise FwvolError(f"base 0x{base:x} is not a multiple of the volume's alignment {alignment}")
    header_length = HEADER_FIXED_SIZE + 16
    end = header_length
    for file in files:
        end = placement(align_up(end, 8), 1 << 64, file) + file.size
    if size is None:
        size = align_up(end, BLOCK_SIZE)
    elif size > LARGEST_VOLUME:
        raise FwvolError(f"volume size 0x{size:x} is more than the 0x{LARGEST_VOLUME:x} bytes "
                         "(256 MiB) a volume may have here")
    elif size % BLOCK_SIZE:
        raise FwvolError(f"volume size {size} is not a multiple of its {BLOCK_SIZE}-byte blocks")
    elif size < end:
        raise FwvolError(f"no room: the files need {end} bytes, the volume has {size}")
    if base is not None and base + size > FLASH_END:
        raise FwvolError(f"a volume of 0x{size:x} bytes at 0x{base:x} would end at "
                         f"0x{base + size:x}, past 4 GiB (flash that runs in place lies below)")
    attributes = FVB2_ERASE_POLARITY | (alignment.bit_length() - 1) << FVB2_ALIGNMENT_SHIFT
    header = bytearray(bytes(16) + FFS2_GUID + struct.pack("<Q4sIHHHBB", size, SIGNATURE,
                                                           attributes, header_length, 0, 0, 0, 2))
    header += struct.pack("<IIII", size // BLOCK_SIZE, BLOCK_SIZE, 0, 0)
    struct.pack_into("<H", header, 50, (-sum16(header)) & 0xFFFF)
    volume = Volume(bytes(header) + b"\xff" * (size - header_length), "new volume")
    for file in files:
        volume.insert(file)
    if base is not None:
        volume.rebase(base)
    return volume.serialize()
