"""What the firmware check's object rules and PE rules share: the failure,
running a tool, and the ELF sections of an object."""
import re
import subprocess

SHF_WRITE = 0x1
SHF_ALLOC = 0x2
SHF_EXECINSTR = 0x4


class CheckFailed(Exception):
    pass


def run(cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def sections(obj):
    """(name, size, flags) of every section, from readelf."""
    out = run(["readelf", "-S", "-W", obj])
    result = []
    for line in out.splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([A-Za-z]*)", line)
        if not m:
            continue
        name, size, letters = m.group(1), int(m.group(2), 16), m.group(3)
        flags = 0
        if "W" in letters:
            flags |= SHF_WRITE
        if "A" in letters:
            flags |= SHF_ALLOC
        if "X" in letters:
            flags |= SHF_EXECINSTR
        result.append((name, size, flags))
    return result
