"""The authenticated variable store of a non-volatile data volume (the
layout of OVMF_VARS.fd): a store header after the volume header, then
variables, each a 60-byte header, its UCS-2 name and its data, the next one
4-byte aligned; erased bytes after the last."""
import struct

from .common import FwvolError, align_up, format_guid, parse_guid
from .image import FlashImage
from .volume import NV_DATA_GUID

AUTHENTICATED_STORE_GUID = parse_guid("AAF32C78-947B-439A-A180-2E144EC37792")
PLAIN_STORE_GUID = parse_guid("DDCF3616-3275-4164-98B6-FE85707FFE7D")
STORE_HEADER_SIZE = 28
STORE_FORMATTED = 0x5A
STORE_HEALTHY = 0xFE
VARIABLE_HEADER_SIZE = 60
START_ID = 0x55AA
VAR_ADDED = 0x3F
VAR_DELETED = 0xFD
VAR_IN_DELETED_TRANSITION = 0xFE

NON_VOLATILE = 0x1
BOOTSERVICE_ACCESS = 0x2
RUNTIME_ACCESS = 0x4
HARDWARE_ERROR_RECORD = 0x8
SETTABLE_ATTRIBUTES = NON_VOLATILE | BOOTSERVICE_ACCESS | RUNTIME_ACCESS | HARDWARE_ERROR_RECORD


class Variable:
    def __init__(self, offset, raw):
        self.offset = offset
        (_, self.state, self.attributes, name_size, data_size,
         self.guid) = struct.unpack_from("<HBxI8x16x4xII16s", raw, 0)
        self.name_raw = raw[VARIABLE_HEADER_SIZE:VARIABLE_HEADER_SIZE + name_size]
        self.data = raw[VARIABLE_HEADER_SIZE + name_size:VARIABLE_HEADER_SIZE + name_size
                        + data_size]
        self.size = VARIABLE_HEADER_SIZE + name_size + data_size

    @property
    def name(self):
        return self.name_raw[:-2].decode("utf-16-le", "replace")

    @property
    def alive(self):
        return self.state in (VAR_ADDED, VAR_ADDED & VAR_IN_DELETED_TRANSITION)

    @property
    def state_text(self):
        if self.alive:
            return "added"
        if self.state == VAR_ADDED & VAR_DELETED or self.state == (VAR_ADDED & VAR_DELETED
                                                                    & VAR_IN_DELETED_TRANSITION):
            return "deleted"
        return f"state 0x{self.state:02X}"


class VariableStore:
    """The store inside the non-volatile data volume of a flash file."""

    def __init__(self, data, what):
        self.data = bytearray(data)
        self.what = what
        volumes = [(o, v) for o, v in FlashImage(data, what).volumes
                   if v.filesystem == NV_DATA_GUID]
        if not volumes:
            raise FwvolError(f"{what}: no non-volatile data volume (variable store) in it")
        volume_offset, volume = volumes[0]
        self.start = volume_offset + volume.header_length
        if len(data) - self.start < STORE_HEADER_SIZE:
            raise FwvolError(f"{what}: truncated variable store header")
        signature, size, store_format, state = struct.unpack_from("<16sIBB", data, self.start)
        if signature == PLAIN_STORE_GUID:
            raise FwvolError(f"{what}: the variable store is not an authenticated one")
        if signature != AUTHENTICATED_STORE_GUID:
            raise FwvolError(f"{what}: no variable store at 0x{self.start:x} (signature "
                             f"{format_guid(signature)})")
        if store_format != STORE_FORMATTED or state != STORE_HEALTHY:
            raise FwvolError(f"{what}: variable store not formatted and healthy (format "
                             f"0x{store_format:02X}, state 0x{state:02X})")
        self.end = self.start + size
        if size < STORE_HEADER_SIZE or self.end > volume_offset + len(volume.raw):
            raise FwvolError(f"{what}: variable store of {size} bytes does not fit its volume")
        self.variables, self.free = self._parse()

    def _parse(self):
        variables, offset = [], align_up(self.start + STORE_HEADER_SIZE, 4)
        while offset + VARIABLE_HEADER_SIZE <= self.end:
            if struct.unpack_from("<H", self.data, offset)[0] != START_ID:
                break
            variable = Variable(offset, self.data[offset:self.end])
            name_size = len(variable.name_raw)
            if (variable.size > self.end - offset or name_size < 2 or name_size % 2
                    or variable.name_raw[-2:] != b"\0\0"):
                raise FwvolError(f"{self.what}: variable at 0x{offset:x} is corrupt (name or "
                                 "data past the store, or a name without its NUL)")
            variables.append(variable)
            offset = align_up(offset + variable.size, 4)
        free = min(offset, self.end)
        if self.data[free:self.end].count(0xFF) != self.end - free:
            raise FwvolError(f"{self.what}: variable store corrupt at 0x{free:x} (neither a "
                             "variable nor erased)")
        return variables, free

    def set(self, name, guid, attributes, value):
        """Adds the variable; a live one of the same name and GUID is marked
        deleted."""
        if attributes & ~SETTABLE_ATTRIBUTES:
            raise FwvolError(f"attributes 0x{attributes:x}: only non-volatile (0x1), boot "
                             "service (0x2), runtime (0x4) and hardware error record (0x8) can "
                             "be written without authentication")
        if not attributes & NON_VOLATILE:
            raise FwvolError(f"attributes 0x{attributes:x}: a variable in flash must be "
                             "non-volatile (0x1)")
        if attributes & RUNTIME_ACCESS and not attributes & BOOTSERVICE_ACCESS:
            raise FwvolError(f"attributes 0x{attributes:x}: runtime access (0x4) needs boot "
                             "service access (0x2)")
        if not value:
            raise FwvolError("a variable needs at least one byte of data")
        if not name or any(ord(c) >= 0x10000 or ord(c) == 0 for c in name):
            raise FwvolError(f"bad variable name '{name}': want UCS-2 characters")
        name_raw = name.encode("utf-16-le") + b"\0\0"
        size = VARIABLE_HEADER_SIZE + len(name_raw) + len(value)
        if size > self.end - self.free:
            raise FwvolError(f"no room in the variable store: {self.end - self.free} bytes free, "
                             f"the variable needs {size}")
        for old in self.variables:
            if old.alive and old.guid == guid and old.name_raw == name_raw:
                self.data[old.offset + 2] &= VAR_DELETED
        header = struct.pack("<HBxIQ16xIII16s", START_ID, VAR_ADDED, attributes, 0, 0,
                             len(name_raw), len(value), guid)
        self.data[self.free:self.free + size] = header + name_raw + value
        self.variables, self.free = self._parse()
