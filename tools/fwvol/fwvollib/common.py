"""What every part of the tool shares: its one error type, GUIDs, numbers,
checksums and alignment."""
import os
import struct
import tempfile
import uuid


class FwvolError(Exception):
    """Bad input or an impossible request: one line for the user, exit 1."""


def parse_guid(text):
    """The 16 bytes of a GUID written as 8-4-4-4-12 hexadecimal digits."""
    try:
        if len(text) != 36:
            raise ValueError
        return uuid.UUID(text).bytes_le
    except ValueError:
        raise FwvolError(f"bad GUID '{text}' (want XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)")


def format_guid(raw):
    return str(uuid.UUID(bytes_le=bytes(raw))).upper()


def parse_number(text, what):
    """A non-negative integer in decimal or 0x-hexadecimal."""
    try:
        value = int(text, 0)
    except (TypeError, ValueError):
        raise FwvolError(f"bad number '{text}' for {what}")
    if value < 0:
        raise FwvolError(f"{what} must not be negative: {text}")
    return value


def align_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def sum8(data):
    return sum(data) & 0xFF


def sum16(data):
    """Sum of the little-endian 16-bit words of data (of even length)."""
    return sum(struct.unpack(f"<{len(data) // 2}H", data)) & 0xFFFF


def read_file(path, what="input"):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise FwvolError(f"cannot read {what} {path}: {e.strerror}")


def write_atomically(path, data):
    """Writes data to path through a temporary file in the same directory, so
    that path holds either its old content or all of the new one."""
    directory = os.path.dirname(os.path.abspath(path))
    try:
        fd, temporary = tempfile.mkstemp(dir=directory, prefix=".fwvol-")
    except OSError as e:
        raise FwvolError(f"cannot write {path}: {e.strerror}")
    umask = os.umask(0)
    os.umask(umask)
    try:
        os.fchmod(fd, 0o666 & ~umask)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(temporary, path)
    except OSError as e:
        os.unlink(temporary)
        raise FwvolError(f"cannot write {path}: {e.strerror}")
