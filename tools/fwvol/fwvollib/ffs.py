"""Firmware files and their sections (PI volume 3: the firmware file system,
FFS2): reading, checking and building them."""
import struct

from .common import FwvolError, align_up, format_guid, sum8

FILE_HEADER_SIZE = 24
FILE_HEADER2_SIZE = 32
FIXED_CHECKSUM = 0xAA

FILE_TYPES = {
    0x01: "raw", 0x02: "freeform", 0x03: "SEC core", 0x04: "PEI core", 0x05: "DXE core",
    0x06: "PEIM", 0x07: "DXE driver", 0x08: "combined PEIM/driver", 0x09: "application",
    0x0A: "MM", 0x0B: "volume image", 0x0C: "combined MM/DXE", 0x0D: "MM core",
    0x0E: "MM standalone", 0x0F: "MM core standalone", 0xF0: "pad",
}
TYPE_PEIM = 0x06
TYPE_VOLUME_IMAGE = 0x0B
TYPE_PAD = 0xF0
TYPE_RAW = 0x01
# Files whose images may run in place from flash, so are rebased with it.
IN_PLACE_TYPES = {0x03, 0x04, 0x06, 0x08}
# Files the PEI core dispatches (itself among them): code of the machine the
# PEI phase runs.
PEI_TYPES = {0x04, 0x06, 0x08}

ATTRIB_LARGE_FILE = 0x01
ATTRIB_DATA_ALIGNMENT_2 = 0x02
ATTRIB_FIXED = 0x04
ATTRIB_DATA_ALIGNMENT = 0x38
ATTRIB_CHECKSUM = 0x40
# The data alignment each value of the 3-bit field stands for (8 bytes at
# least: files start 8-byte aligned and their headers are 24 bytes), and with
# the second alignment attribute set.
ALIGNMENTS = [8, 16, 128, 512, 1024, 4096, 32768, 65536]
ALIGNMENTS_2 = [1 << shift for shift in range(17, 25)]

# File states, as bits that are set one after the other (with an erase
# polarity of 1 they are stored inverted).
STATE_HEADER_CONSTRUCTION = 0x01
STATE_HEADER_VALID = 0x02
STATE_DATA_VALID = 0x04
STATE_MARKED_FOR_UPDATE = 0x08
STATE_DELETED = 0x10
STATE_HEADER_INVALID = 0x20
STATE_VALID_FILE = STATE_HEADER_CONSTRUCTION | STATE_HEADER_VALID | STATE_DATA_VALID

SECTION_TYPES = {
    0x01: "compression", 0x02: "GUID-defined", 0x03: "disposable", 0x10: "PE32", 0x11: "PIC",
    0x12: "TE", 0x13: "DXE depex", 0x14: "version", 0x15: "UI", 0x16: "compatibility16",
    0x17: "volume image", 0x18: "freeform subtype GUID", 0x19: "raw", 0x1B: "PEI depex",
    0x1C: "MM depex",
}
SECTION_COMPRESSION = 0x01
SECTION_GUID_DEFINED = 0x02
SECTION_PE32 = 0x10
SECTION_TE = 0x12
SECTION_VERSION = 0x14
SECTION_UI = 0x15
SECTION_VOLUME_IMAGE = 0x17
SECTION_RAW = 0x19
SECTION_PEI_DEPEX = 0x1B
GUIDED_PROCESSING_REQUIRED = 0x01

DEPEX_OPCODES = {0x00: "BEFORE", 0x01: "AFTER", 0x02: "PUSH", 0x03: "AND", 0x04: "OR",
                 0x05: "NOT", 0x06: "TRUE", 0x07: "FALSE", 0x08: "END", 0x09: "SOR"}
DEPEX_WITH_GUID = {0x00, 0x01, 0x02}


def highest_state(stored, erase_polarity):
    """The state that counts: the highest bit set, as if erased bytes read 0."""
    state = (~stored & 0xFF) if erase_polarity else stored
    for bit in (STATE_HEADER_INVALID, STATE_DELETED, STATE_MARKED_FOR_UPDATE, STATE_DATA_VALID,
                STATE_HEADER_VALID, STATE_HEADER_CONSTRUCTION):
        if state & bit:
            return bit
    return 0


def stored_state(state, erase_polarity):
    return (~state & 0xFF) if erase_polarity else state


def data_alignment(attributes):
    table = ALIGNMENTS_2 if attributes & ATTRIB_DATA_ALIGNMENT_2 else ALIGNMENTS
    return table[(attributes & ATTRIB_DATA_ALIGNMENT) >> 3]


def alignment_attribute(alignment):
    """The smallest alignment field value that gives at least alignment."""
    for code, value in enumerate(ALIGNMENTS):
        if value >= alignment:
            return code << 3
    raise FwvolError(f"an alignment of {alignment} bytes is more than a firmware file can ask "
                     f"for ({ALIGNMENTS[-1]})")


# ---------------------------------------------------------------------------
# Sections.

class Section:
    """One section of a section stream: its type, where it starts in the
    stream, its header and body."""

    def __init__(self, raw, offset):
        self.raw = bytes(raw)
        self.offset = offset
        self.type = raw[3]
        size = int.from_bytes(raw[0:3], "little")
        self.header_size = 8 if size == 0xFFFFFF else 4
        self.guid = None
        if self.type == SECTION_GUID_DEFINED:
            if len(raw) < self.header_size + 20:
                raise FwvolError(f"GUID-defined section at 0x{offset:x} is truncated")
            base = self.header_size
            self.guid = raw[base:base + 16]
            self.data_offset, self.guided_attributes = struct.unpack_from("<HH", raw, base + 16)
            if not base + 20 <= self.data_offset <= len(raw):
                raise FwvolError(f"GUID-defined section at 0x{offset:x} has a bad data offset")

    @property
    def body(self):
        return self.raw[self.header_size:]

    @property
    def name(self):
        return SECTION_TYPES.get(self.type, f"type 0x{self.type:02X}")


def make_section(section_type, body):
    size = 4 + len(body)
    if size >= 0xFFFFFF:
        return struct.pack("<3sBI", b"\xff\xff\xff", section_type, size + 4) + body
    return size.to_bytes(3, "little") + bytes([section_type]) + body


def parse_sections(data, what):
    """Every section of a section stream (4-byte aligned, zero padding)."""
    sections, offset = [], 0
    while align_up(offset, 4) < len(data):
        offset = align_up(offset, 4)
        if len(data) - offset < 4:
            raise FwvolError(f"{what}: truncated section header at 0x{offset:x}")
        size = int.from_bytes(data[offset:offset + 3], "little")
        if size == 0xFFFFFF:
            if len(data) - offset < 8:
                raise FwvolError(f"{what}: truncated section header at 0x{offset:x}")
            size = struct.unpack_from("<I", data, offset + 4)[0]
            minimum = 8
        else:
            minimum = 4
        if size < minimum or offset + size > len(data):
            raise FwvolError(f"{what}: section at 0x{offset:x} claims {size} bytes, "
                             f"{len(data) - offset} are left")
        sections.append(Section(data[offset:offset + size], offset))
        offset += size
    return sections


def join_sections(raws):
    """A section stream from whole sections, each 4-byte aligned."""
    out = bytearray()
    for raw in raws:
        out += bytes(align_up(len(out), 4) - len(out))
        out += raw
    return bytes(out)


def encode_text(text, what):
    if not text or any(ord(c) >= 0x10000 or ord(c) == 0 for c in text):
        raise FwvolError(f"bad {what} '{text}': want a non-empty text of UCS-2 characters")
    return text.encode("utf-16-le") + b"\0\0"


def decode_text(body):
    end = 0
    while end + 1 < len(body) and body[end:end + 2] != b"\0\0":
        end += 2
    return body[:end].decode("utf-16-le", "replace")


def encode_depex(guids):
    """PUSH every GUID, AND them together, END."""
    out = bytearray()
    for index, guid in enumerate(guids):
        out += b"\x02" + guid
        if index:
            out += b"\x03"
    return bytes(out + b"\x08")


def decode_depex(body):
    """The opcodes of a dependency expression, one text each."""
    words, offset = [], 0
    while offset < len(body):
        opcode = body[offset]
        if opcode not in DEPEX_OPCODES:
            raise FwvolError(f"unknown depex opcode 0x{opcode:02X} at {offset}")
        if opcode in DEPEX_WITH_GUID:
            if offset + 17 > len(body):
                raise FwvolError("depex truncated in a GUID")
            words.append(f"{DEPEX_OPCODES[opcode]} {format_guid(body[offset + 1:offset + 17])}")
            offset += 17
        else:
            words.append(DEPEX_OPCODES[opcode])
            offset += 1
        if opcode == 0x08:
            break
    if not words or words[-1] != "END":
        raise FwvolError("depex does not END")
    return words


# ---------------------------------------------------------------------------
# Files.

class FfsFile:
    """One firmware file as stored at some offset of a volume (or alone)."""

    def __init__(self, raw, erase_polarity, where):
        self.raw = bytes(raw)
        self.erase_polarity = erase_polarity
        self.where = where
        if len(raw) < FILE_HEADER_SIZE:
            raise FwvolError(f"{where}: truncated file header")
        self.guid = raw[0:16]
        self.header_checksum, self.file_checksum, self.type, self.attributes = raw[16:20]
        self.stored_state = raw[23]
        self.state = highest_state(raw[23], erase_polarity)
        self.size = int.from_bytes(raw[20:23], "little")
        self.header_size = FILE_HEADER_SIZE
        if self.attributes & ATTRIB_LARGE_FILE:
            if len(raw) < FILE_HEADER2_SIZE:
                raise FwvolError(f"{where}: truncated file header")
            self.size = struct.unpack_from("<Q", raw, 24)[0]
            self.header_size = FILE_HEADER2_SIZE

    @property
    def name(self):
        return format_guid(self.guid)

    @property
    def alive(self):
        return self.state in (STATE_DATA_VALID, STATE_MARKED_FOR_UPDATE)

    @property
    def body(self):
        return self.raw[self.header_size:self.size]

    def header_sum_ok(self):
        header = bytearray(self.raw[:self.header_size])
        header[17] = header[23] = 0
        return sum8(header) == 0

    def data_sum_ok(self):
        if self.attributes & ATTRIB_CHECKSUM:
            return sum8(self.body + bytes([self.file_checksum])) == 0
        return self.file_checksum == FIXED_CHECKSUM

    @property
    def header_valid(self):
        return self.state not in (0, STATE_HEADER_CONSTRUCTION, STATE_HEADER_INVALID)

    def check(self):
        """Raises when a live file's checksums do not add up."""
        if not self.header_valid:
            return
        if not self.header_sum_ok():
            raise FwvolError(f"{self.where}: file {self.name}: header checksum "
                             f"0x{self.header_checksum:02X} does not add up")
        if self.alive and not self.data_sum_ok():
            raise FwvolError(f"{self.where}: file {self.name}: data checksum "
                             f"0x{self.file_checksum:02X} does not add up")

    def has_sections(self):
        return self.type not in (TYPE_RAW, TYPE_PAD)

    def sections(self):
        return parse_sections(self.body, f"{self.where}: file {self.name}")

    def with_state(self, state, erase_polarity):
        """The same file, its state byte set for a volume of that polarity."""
        raw = bytearray(self.raw)
        raw[23] = stored_state(state, erase_polarity)
        return FfsFile(raw, erase_polarity, self.where)

    def with_body(self, body):
        """The same file around a new body: sizes and checksums redone, the
        state byte kept."""
        raw = bytearray(make_file(self.guid, self.type, self.attributes, body))
        raw[23] = self.stored_state
        return FfsFile(raw, self.erase_polarity, self.where)


def make_file(guid, file_type, attributes, body, state=STATE_VALID_FILE, erase_polarity=False):
    """A whole firmware file: header with its checksums, then body. A file
    with the large-file attribute (FFS3 volumes only) has the longer header."""
    if attributes & ATTRIB_LARGE_FILE:
        size = FILE_HEADER2_SIZE + len(body)
        header = bytearray(guid + bytes([0, 0, file_type, attributes]) + bytes(4)
                           + struct.pack("<Q", size))
    else:
        size = FILE_HEADER_SIZE + len(body)
        if size > 0xFFFFFF:
            raise FwvolError(f"file {format_guid(guid)} would take {size} bytes: more than an "
                             "FFS2 file can hold (16 MiB)")
        header = bytearray(guid + bytes([0, 0, file_type, attributes]) + size.to_bytes(3, "little")
                           + b"\0")
    header[16] = (-sum8(header)) & 0xFF
    header[17] = (-sum8(body)) & 0xFF if attributes & ATTRIB_CHECKSUM else FIXED_CHECKSUM
    header[23] = stored_state(state, erase_polarity)
    return bytes(header) + body


def pad_file(size, erase_polarity):
    """A pad file of size bytes (24 at least): all-ones name, erased body."""
    body = (b"\xff" if erase_polarity else b"\0") * (size - FILE_HEADER_SIZE)
    return make_file(b"\xff" * 16, TYPE_PAD, 0, body, STATE_VALID_FILE, erase_polarity)


def build_peim(image, guid, ui_name=None, version=None, depex_ppis=(), what="PE image"):
    """A PEIM firmware file: [PEI depex], PE32 image on the alignment its
    sections need (a raw pad section before it if need be), [UI], [version].
    Returned as a standalone file (state bits as with an erase polarity of 0,
    the form volume builders take)."""
    from .pe import PeImage
    alignment = PeImage(image, what).section_alignment
    attributes = alignment_attribute(alignment)
    raws = []
    if depex_ppis:
        raws.append(make_section(SECTION_PEI_DEPEX, encode_depex(depex_ppis)))
    # The image's data must start on its alignment, counted from the file's
    # data (which the alignment attribute places in the volume).
    offset = len(join_sections(raws))
    offset = align_up(offset, 4)
    pad = (-(offset + 4)) % alignment
    if pad:
        raws.append(make_section(SECTION_RAW, bytes(pad - 4)))
    raws.append(make_section(SECTION_PE32, image))
    if ui_name is not None:
        raws.append(make_section(SECTION_UI, encode_text(ui_name, "UI name")))
    if version is not None:
        raws.append(make_section(SECTION_VERSION, b"\0\0" + encode_text(version, "version")))
    return make_file(guid, TYPE_PEIM, attributes, join_sections(raws))


def read_standalone_file(data, what):
    """A firmware file given alone (as fwvol ffs or GenFfs write it): checked,
    in the erase-polarity-0 form, with nothing after it but alignment."""
    if len(data) < FILE_HEADER_SIZE:
        raise FwvolError(f"{what}: truncated firmware file ({len(data)} bytes)")
    polarity = data[23] & 0x80 != 0  # a file taken from a volume of polarity 1
    ffs = FfsFile(data, polarity, what)
    if ffs.size < ffs.header_size or ffs.size > len(data):
        raise FwvolError(f"{what}: the file claims {ffs.size} bytes, {len(data)} are there")
    if len(data) - ffs.size >= 8:
        raise FwvolError(f"{what}: {len(data) - ffs.size} bytes after the firmware file")
    ffs = FfsFile(data[:ffs.size], polarity, what)
    ffs.check()
    if not ffs.alive:
        raise FwvolError(f"{what}: file {ffs.name} is not a valid file (state "
                         f"0x{ffs.stored_state:02X})")
    if ffs.has_sections():
        sections = ffs.sections()
        if ffs.type in PEI_TYPES:
            check_image_alignment(ffs, sections)
    return ffs.with_state(STATE_VALID_FILE, False)


def check_image_alignment(file, sections):
    """A PEI file's PE32 image runs where it stands: wherever a volume puts
    the file on the data alignment it asks for, the image must start on its
    section alignment."""
    from .pe import PeImage
    asked = data_alignment(file.attributes)
    for section in sections:
        if section.type != SECTION_PE32:
            continue
        image = PeImage(section.body, f"{file.where}: file {file.name}: PE32 image")
        needed = image.section_alignment
        offset = section.offset + section.header_size
        if asked < needed:
            raise FwvolError(f"{file.where}: file {file.name}: its PE32 image needs "
                             f"{needed}-byte alignment, the file's alignment attribute asks "
                             f"for {asked} bytes")
        if offset % needed:
            raise FwvolError(f"{file.where}: file {file.name}: its PE32 image is at offset "
                             f"0x{offset:x} of the file's data, off its {needed}-byte "
                             "alignment")
