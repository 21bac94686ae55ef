"""What every part of the tool shares: its one error type, GUIDs, numbers,
checksums and alignment."""
import os
import stat
import struct
import sys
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


class OutputError(FwvolError):
    """An output that cannot be written (a bad path, a closed pipe, a full
    disk): one line, exit 2."""
    status = 2


def write_output(path, data):
    """Writes data to the output path as its kind asks. A regular file, or a
    path where nothing is yet, is written whole: a temporary file beside it,
    renamed over it, so that the path holds either its old content or all of
    the new one. Anything else is written in place and never replaced: a
    character or block device, a FIFO, "-" (standard output); a symbolic link
    is followed, its target written by the same rules."""
    if path == "-":
        write_stdout(data)
        return
    if not path:
        raise OutputError("empty output path")
    target = os.path.realpath(path) if os.path.islink(path) else path
    try:
        status = os.stat(target)
    except FileNotFoundError:
        status = None
    except OSError as e:
        raise OutputError(f"cannot write {path}: {e.strerror}")
    if status is None or stat.S_ISREG(status.st_mode):
        replace_whole(path, target, data, status)
    elif stat.S_ISDIR(status.st_mode):
        raise OutputError(f"cannot write {path}: it is a directory")
    else:
        write_in_place(path, target, data)


def replace_whole(path, target, data, status):
    directory = os.path.dirname(os.path.abspath(target))
    try:
        fd, temporary = tempfile.mkstemp(dir=directory, prefix=".fwvol-")
    except OSError as e:
        raise OutputError(f"cannot write {path}: no temporary file in {directory} "
                          f"({e.strerror})")
    try:
        if status is not None:
            mode = stat.S_IMODE(status.st_mode)  # the file replaced keeps its permissions
        else:
            umask = os.umask(0)
            os.umask(umask)
            mode = 0o666 & ~umask
        with os.fdopen(fd, "wb") as f:
            os.fchmod(f.fileno(), mode)
            f.write(data)
        os.replace(temporary, target)
    except BaseException as e:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        if isinstance(e, OSError):
            raise OutputError(f"cannot write {path}: {e.strerror}")
        raise


def write_in_place(path, target, data):
    try:
        fd = os.open(target, os.O_WRONLY | os.O_NOCTTY)
    except OSError as e:
        raise OutputError(f"cannot write {path}: {e.strerror}")
    try:
        write_all(fd, data)
    except OSError as e:
        raise OutputError(f"cannot write {path}: {e.strerror}")
    finally:
        os.close(fd)


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def write_stdout(data):
    """Writes data to standard output. A closed pipe or a full disk there is
    an OutputError; standard output is then set aside, so that nothing more
    is tried at exit."""
    if sys.stdout is None:
        raise OutputError("cannot write standard output: it is closed")
    try:
        sys.stdout.flush()
        write_all(sys.stdout.fileno(), data)
    except OSError as e:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        raise OutputError(f"cannot write standard output: {e.strerror}")
