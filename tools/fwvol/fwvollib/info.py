"""fwvol info: what is inside a flash image, a volume, a firmware file or a
variable store, as an indented list."""
import struct

from . import ffs
from .common import FwvolError, format_guid
from .image import LZMA_GUID, FlashImage, SectionStream, open_stream
from .pe import PeImage, machine_of, machine_text
from .varstore import VariableStore
from .volume import NV_DATA_GUID, Volume


def shown(text):
    """Text read from the input, as one line: control characters escaped."""
    return "".join(c if c.isprintable() else f"\\x{ord(c):02x}" for c in text)


def describe(data, what):
    if data[:2] == b"MZ" and b"_FVH" not in data:
        return [f"{what}: {len(data)} bytes, PE image: {describe_pe(data)}"]
    if data[40:44] != b"_FVH":
        # A firmware file given alone (which may hold volumes of its own).
        try:
            file = ffs.read_standalone_file(data, what)
        except FwvolError:
            if b"_FVH" in data:
                file = None
            else:
                raise
        if file is not None:
            return [f"{what}: firmware file (standalone)"] + describe_file(file, None, "  ")
    image = FlashImage(data, what)
    lines = [f"{what}: {len(data)} bytes, {len(image.volumes)} volume(s)"]
    for offset, volume in image.volumes:
        lines += describe_volume(volume, f"at 0x{offset:x}", "  ")
        if volume.filesystem == NV_DATA_GUID:
            lines += describe_store(data, what, "    ")
    return lines


def describe_volume(volume, where, indent):
    alignment = 1 << ((volume.attributes >> 16) & 0x1F)
    lines = [f"{indent}volume {volume.label} {where}: {len(volume.raw)} bytes, file system "
             f"{format_guid(volume.filesystem)}, attributes 0x{volume.attributes:08X} (erase "
             f"polarity {int(volume.erase_polarity)}, {alignment}-byte aligned), header "
             "checksum ok"]
    if volume.entries is None:
        return lines
    for entry in volume.entries:
        lines += describe_file(entry.file, entry, indent + "  ")
    start, end = volume.free_space()
    lines.append(f"{indent}  free space: {end - start} bytes at 0x{start:x}")
    return lines


def describe_file(file, entry, indent):
    state = {ffs.STATE_DATA_VALID: "valid", ffs.STATE_MARKED_FOR_UPDATE: "marked for update",
             ffs.STATE_DELETED: "deleted", ffs.STATE_HEADER_VALID: "header only",
             ffs.STATE_HEADER_CONSTRUCTION: "under construction",
             ffs.STATE_HEADER_INVALID: "header invalid"}.get(file.state, "no state")
    data_sum = ("data checksum ok" if file.data_sum_ok() else "data checksum BAD") \
        if file.attributes & ffs.ATTRIB_CHECKSUM else \
        ("data checksum fixed 0xAA" if file.data_sum_ok() else "data checksum BAD (not 0xAA)")
    where = f" at 0x{entry.offset:x}" if entry else ""
    kind = ffs.FILE_TYPES.get(file.type, f"type 0x{file.type:02X}")
    lines = [f"{indent}file {file.name}{where}: {kind}, {file.size} bytes, state "
             f"0x{file.stored_state:02X} ({state}), attributes 0x{file.attributes:02X} (data "
             f"{ffs.data_alignment(file.attributes)}-byte aligned), header checksum "
             f"{'ok' if file.header_sum_ok() else 'BAD'}, {data_sum}"]
    if file.alive and file.has_sections():
        stream = open_stream(entry, file.where) if entry else SectionStream(file.body, file.where)
        lines += describe_stream(stream, indent + "  ")
    return lines


def describe_stream(stream, indent):
    lines = []
    for node in stream.nodes:
        section = node.section
        text = f"{indent}section {section.name} at 0x{section.offset:x}: {len(section.raw)} bytes"
        body = section.body
        if section.type in (ffs.SECTION_PEI_DEPEX, 0x13, 0x1C):
            try:
                text += ": " + " ".join(ffs.decode_depex(body))
            except FwvolError as e:
                text += f": bad depex ({e})"
        elif section.type == ffs.SECTION_UI:
            text += f": \"{shown(ffs.decode_text(body))}\""
        elif section.type == ffs.SECTION_VERSION and len(body) >= 2:
            text += f": \"{shown(ffs.decode_text(body[2:]))}\", build {struct.unpack_from('<H', body)[0]}"
        elif section.type == ffs.SECTION_PE32:
            text += ": " + describe_pe(body)
        elif section.type == ffs.SECTION_TE:
            text += ": " + describe_te(body)
        elif section.type == ffs.SECTION_GUID_DEFINED:
            text += f": {format_guid(section.guid)}"
            if section.guid == LZMA_GUID:
                text += f" (LZMA, {len(node.child.raw)} bytes unpacked)"
        lines.append(text)
        if isinstance(node.child, Volume):
            lines += describe_volume(node.child, "in the section", indent + "  ")
        elif isinstance(node.child, SectionStream):
            lines += describe_stream(node.child, indent + "  ")
    return lines


def describe_pe(body):
    """A PE32 section's image: its machine (read even from an image that is
    not whole), then what the rest of it says, or why it is not sound."""
    machine = machine_of(body)
    head = f"machine {machine_text(machine)}, " if machine is not None else ""
    try:
        image = PeImage(body, None)
    except FwvolError as e:
        return f"{head}BAD ({e})"
    return (f"{head}{image.format}, subsystem {image.subsystem}, entry RVA "
            f"0x{image.entry_point:x}, image base 0x{image.image_base:x}, "
            f"{image.section_alignment}-byte sections"
            f"{', runs in place' if image.runs_in_place() else ''}")


def describe_te(body):
    machine = machine_of(body)
    if machine is None:
        return "BAD TE image (no TE header)"
    return f"machine {machine_text(machine)}, TE image"


def describe_store(data, what, indent):
    store = VariableStore(data, what)
    lines = [f"{indent}authenticated variable store at 0x{store.start:x}: "
             f"{store.end - store.start} bytes, {store.end - store.free} free"]
    for v in store.variables:
        lines.append(f"{indent}  variable \"{shown(v.name)}\" {format_guid(v.guid)} at 0x{v.offset:x}: "
                     f"attributes 0x{v.attributes:X}, {len(v.data)} bytes, {v.state_text}")
    return lines
