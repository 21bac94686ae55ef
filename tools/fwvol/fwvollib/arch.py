"""Which machine the PEI code of a volume is built for. A PEI core runs only
PEIMs of its own machine (an IA32 core passes over an x64 PEIM without a
word), so a PEIM of another machine put into its volume is dead weight that
looks installed. The machine a volume runs is that of its PEI core; failing
one, the machine most of its PEIMs are built for. Only the file types and
the machine fields of the images are read."""
from collections import Counter

from . import ffs
from .common import FwvolError
from .image import SectionStream, open_stream
from .pe import machine_of, machine_text

TYPE_PEI_CORE = 0x04
OVERRIDE = "--allow-mixed-machines"


def stream_machines(stream):
    """The machines of the PE32 and TE images in a section stream, nested
    streams included, in their order."""
    found = []
    for node in stream.nodes:
        if node.section.type in (ffs.SECTION_PE32, ffs.SECTION_TE):
            machine = machine_of(node.section.body)
            if machine is not None and machine not in found:
                found.append(machine)
        if isinstance(node.child, SectionStream):
            found += [m for m in stream_machines(node.child) if m not in found]
    return found


def file_machines(file, entry=None):
    """The machines of a file's images: of a volume's entry, or of a file
    given alone."""
    if not file.has_sections():
        return []
    stream = open_stream(entry, file.where) if entry is not None \
        else SectionStream(file.body, file.where)
    return stream_machines(stream)


def kind(file):
    return ffs.FILE_TYPES.get(file.type, f"type 0x{file.type:02X}")


class PeiMachine:
    """The machine a volume's PEI code runs, and why the tool says so."""

    def __init__(self, machine, why):
        self.machine, self.why = machine, why


def machines_text(counts):
    return ", ".join(f"{machine_text(m)} ({n})" for m, n in counts)


def pei_machine(files, what, cores_only=False):
    """What the PEI code among files ([(file, machines)]) runs: the machine
    of the PEI core, or failing one the machine most PEIMs are built for;
    None when there is no PEI code. Refuses to guess between machines that
    are equally backed."""
    cores = [(f, m) for f, m in files if f.type == TYPE_PEI_CORE and m]
    if cores:
        found = sorted({x for _, m in cores for x in m})
        if len(found) > 1:
            raise FwvolError(f"cannot tell which machine {what} runs: its PEI cores are built "
                             f"for {' and '.join(machine_text(m) for m in found)} "
                             f"({OVERRIDE} does not check)")
        return PeiMachine(found[0], f"that of its PEI core {cores[0][0].name}")
    if cores_only:
        return None
    peims = [(f, m) for f, m in files if f.type in ffs.PEI_TYPES and m]
    counts = Counter(x for _, m in peims for x in m).most_common()
    if not counts:
        return None
    if len(counts) > 1 and counts[0][1] == counts[1][1]:
        raise FwvolError(f"cannot tell which machine {what} runs: it has no PEI core and its "
                         f"PEIMs are built for {machines_text(counts)} in equal numbers "
                         f"({OVERRIDE} does not check)")
    machine, number = counts[0]
    share = f"{number} of its {len(peims)}" if number < len(peims) else f"its {len(peims)}"
    return PeiMachine(machine, f"that of {share} PEIM{'s' if len(peims) > 1 else ''}")


def refuse_foreign(new, reference, what):
    """Refuses the first PEI file of new ([(file, machines)]) built for
    another machine than reference."""
    for file, machines in new:
        if file.type not in ffs.PEI_TYPES:
            continue
        for machine in machines:
            if machine != reference.machine:
                raise FwvolError(f"file {file.name} ({kind(file)}) is built for "
                                 f"{machine_text(machine)}, but {what} runs "
                                 f"{machine_text(reference.machine)} ({reference.why}); "
                                 f"{OVERRIDE} puts it there all the same")
