"""fwvol: builds firmware files and volumes, patches flash images and writes
UEFI variables into a variable store.

Every command reads its inputs whole, checks them (sizes, checksums, images
that are not whole, a PEIM built for another machine than its PEI volume),
makes its output in memory, reads it back, and only then writes it: on any
error nothing is written. A regular output file is replaced whole (a
temporary file beside it, renamed); a device, a FIFO or "-" (standard
output) is written in place, and a symbolic link is followed. Errors are
one line on stderr; exit status 1 for bad input, 2 for a command line that
does not parse or an output that cannot be written."""
import argparse
import sys

from . import VERSION, arch, ffs
from .common import (FwvolError, format_guid, parse_guid, parse_number, read_file,
                     write_output, write_stdout)
from .image import FlashImage
from .pe import PeImage
from .varstore import VariableStore
from .volume import build as build_volume

FILE_TYPES = {"peim": ffs.TYPE_PEIM}


def command_ffs(args):
    image = read_file(args.pe, "PE image")
    if args.rebase is not None:
        image = PeImage(image, args.pe).rebased(parse_number(args.rebase, "--rebase"))
    depex = [parse_guid(g) for g in args.depex_ppi]
    out = ffs.build_peim(image, parse_guid(args.guid), args.name, args.version, depex, args.pe)
    ffs.read_standalone_file(out, "new firmware file")
    write_output(args.output, out)


def command_fv(args):
    files = [ffs.read_standalone_file(read_file(path, "firmware file"), path)
             for path in args.files]
    names = [f.guid for f in files]
    for guid in names:
        if names.count(guid) > 1:
            raise FwvolError(f"file {format_guid(guid)} given twice")
    if not args.allow_mixed_machines:
        given = [(f, arch.file_machines(f)) for f in files]
        reference = arch.pei_machine(given, "the volume")
        if reference is not None:
            arch.refuse_foreign(given, reference, "the volume")
    size = parse_number(args.size, "--size") if args.size is not None else None
    base = parse_number(args.base, "--base") if args.base is not None else None
    out = build_volume(files, size, base)
    FlashImage(out, "new volume")
    write_output(args.output, out)


def volumes_of(image, guid):
    """The volumes named guid or holding a live file guid."""
    return [(v, p) for v, p in image.all_volumes() if v.name == guid or v.find(guid)]


def one_volume(image, guid, what):
    found = volumes_of(image, guid)
    if not found:
        raise FwvolError(f"{what} {format_guid(guid)} not found in {image.what} (no volume of "
                         "that name, no file)")
    if len(found) > 1:
        paths = "; ".join(" / ".join(p) for _, p in found)
        raise FwvolError(f"{what} {format_guid(guid)} is in {len(found)} volumes ({paths}): "
                         "name the volume with --volume-of")
    return found[0][0]


def volume_machine(image, volume, leaving):
    """The machine the PEI code of volume runs, the files in leaving (entries
    about to be replaced) not counted; failing any PEI code there, that of
    the image's PEI core."""
    files = [(e.file, arch.file_machines(e.file, e)) for e in volume.entries or ()
             if e.file.alive and e not in leaving]
    found = arch.pei_machine(files, f"volume {volume.label}")
    if found is None:
        cores = [(e.file, arch.file_machines(e.file, e)) for v, _ in image.all_volumes()
                 for e in v.entries or () if e.file.alive and e.file.type == arch.TYPE_PEI_CORE]
        found = arch.pei_machine(cores, image.what, cores_only=True)
        if found is not None:
            found.why += " in another volume"
    return found


def check_machines(image, placed):
    """placed: (volume, new file, entry it replaces or None). Each PEI file
    must be built for the machine its volume runs; in a volume with no PEI
    code (and an image with no PEI core) the new files must agree."""
    by_volume = {}
    for volume, file, old in placed:
        by_volume.setdefault(id(volume), (volume, [], []))
        by_volume[id(volume)][1].append(file)
        if old is not None:
            by_volume[id(volume)][2].append(old)
    for volume, files, leaving in by_volume.values():
        new = [(f, arch.file_machines(f)) for f in files]
        what = f"volume {volume.label}"
        reference = volume_machine(image, volume, leaving) or arch.pei_machine(new, what)
        if reference is not None:
            arch.refuse_foreign(new, reference, what)


def command_patch(args):
    if not (args.insert or args.replace or args.delete):
        raise FwvolError("nothing to do: give --insert, --replace or --delete")
    if args.insert and not args.volume_of:
        raise FwvolError("--insert needs --volume-of GUID (the volume to insert into)")
    image = FlashImage(read_file(args.input, "flash image"), args.input)
    target = one_volume(image, parse_guid(args.volume_of), "volume or file") \
        if args.volume_of else None
    inserts = [ffs.read_standalone_file(read_file(p, "firmware file"), p) for p in args.insert]
    replaces = [ffs.read_standalone_file(read_file(p, "firmware file"), p) for p in args.replace]

    for text in args.delete:
        guid, hits = parse_guid(text), 0
        for volume, _ in list(image.all_volumes()):
            for entry in volume.find(guid):
                volume.mark_deleted(entry)
                hits += 1
        if not hits:
            raise FwvolError(f"file {text.upper()} not found in {args.input}")
    placed = []
    for file in replaces:
        volume = target or one_volume(image, file.guid, "file")
        entries = volume.find(file.guid)
        if not entries:
            raise FwvolError(f"file {file.name} to replace is not in volume {volume.label}")
        placed.append((volume, file, entries[0]))
    placed += [(target, file, None) for file in inserts]
    if not args.allow_mixed_machines:
        check_machines(image, placed)
    for volume, file, old in placed:
        if old is not None:
            volume.replace(old, file)
        else:
            volume.insert(file)

    out = image.serialize()
    FlashImage(out, "patched image")
    write_output(args.output, out)


def command_setvar(args):
    store = VariableStore(read_file(args.input, "variable store"), args.input)
    if (args.data_file is None) == (args.size is None):
        raise FwvolError("give the data with either --data-file FILE or --size N")
    if args.data_file is not None:
        if args.byte:
            raise FwvolError("--byte goes with --size, not with --data-file")
        value = read_file(args.data_file, "data file")
    else:
        size = parse_number(args.size, "--size")
        if size > store.end - store.free:
            raise FwvolError(f"no room in the variable store: {store.end - store.free} bytes "
                             f"free, the data alone takes {size}")
        value = bytearray(size)
        for item in args.byte:
            offset, equals, number = item.partition("=")
            if not equals:
                raise FwvolError(f"bad --byte '{item}' (want OFFSET=VALUE)")
            offset, number = parse_number(offset, "--byte offset"), parse_number(number, "--byte value")
            if offset >= len(value):
                raise FwvolError(f"--byte offset {offset} is past the {len(value)} bytes of data")
            if number > 0xFF:
                raise FwvolError(f"--byte value {number} does not fit a byte")
            value[offset] = number
    store.set(args.name, parse_guid(args.guid), parse_number(args.attributes, "--attributes"),
              bytes(value))
    VariableStore(store.data, "new variable store")
    write_output(args.output, bytes(store.data))


def command_info(args):
    from .info import describe
    lines = describe(read_file(args.file, "input"), args.file)
    write_stdout("".join(line + "\n" for line in lines).encode("utf-8", "replace"))


class HelpFormatter(argparse.RawDescriptionHelpFormatter):
    """--help in the GNU shape (help2man reads it): "Usage:", then the
    description, the options, and the examples."""

    def add_usage(self, usage, actions, groups, prefix=None):
        super().add_usage(usage, actions, groups, "Usage: " if prefix is None else prefix)


class Parser(argparse.ArgumentParser):
    """Command-line mistakes as one line too."""

    def __init__(self, *args, **kwargs):
        kwargs.setdefault("formatter_class", HelpFormatter)
        super().__init__(*args, **kwargs)
        self._positionals.title = "Arguments"
        self._optionals.title = "Options"

    def error(self, message):
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def input_path(text):
    if not text:
        raise argparse.ArgumentTypeError("empty path")
    return text


def output_path(text):
    if not text:
        raise argparse.ArgumentTypeError("empty output path (give a file, or - for standard "
                                         "output)")
    return text


def examples(*lines):
    return "Examples:\n" + "".join(f"  {line}\n" for line in lines)


MODULE = "0D59AEB8-285C-47AD-9FFB-0DAD8BA70924"
VARIABLE_PPI = "2AB86EF5-ECB5-4134-B556-3854CA1FE1B4"
PEI_VOLUME = "6938079B-B503-4E3D-9D24-B28337A25806"
OUTPUT_HELP = "where to write (a file, a device or a FIFO, or - for standard output)"
MIXED_HELP = ("put in a PEIM built for another machine than the volume's PEI code (its PEI "
              "core's, or most of its PEIMs'), for a volume that really mixes them")


def add_output(c, metavar):
    """The -o option every writing command takes: where its result goes."""
    c.add_argument("-o", dest="output", required=True, type=output_path, metavar=metavar,
                   help=OUTPUT_HELP)


def add_mixed_machines(c):
    """The escape from the one-machine rule of the commands that put PEIMs in a volume."""
    c.add_argument("--allow-mixed-machines", action="store_true", help=MIXED_HELP)


def add_ffs(sub):
    c = sub.add_parser("ffs", help="build a firmware file from a PE32 or PE32+ image",
                       description="Builds a PEIM firmware file: [PEI depex], the PE32 image "
                       "(a raw pad section before it puts it on the alignment its sections "
                       "need, and the file asks for that alignment), [UI], [version]. The "
                       "file is written in the standalone form (state bits as with erase "
                       "polarity 0). An image whose headers, sections or base relocations run "
                       "past its file is refused.",
                       epilog=examples(
                           f"fwvol ffs --pe ZulTxtTcgPeim.efi --guid {MODULE} --name "
                           f"ZulTxtTcgPeim --version 1.0 --depex-ppi {VARIABLE_PPI} -o "
                           "ZulTxtTcgPeim.ffs",
                           f"fwvol ffs --pe ZulTxtTcgPeim.ia32.efi --guid {MODULE} --rebase "
                           "0xFFF00080 -o rebased.ffs"))
    c.add_argument("--pe", required=True, type=input_path, metavar="IMAGE.efi",
                   help="the PE32 (IA32) or PE32+ (x64) image")
    c.add_argument("--guid", required=True, help="the file's name GUID")
    c.add_argument("--type", choices=sorted(FILE_TYPES), default="peim",
                   help="file type (default: peim)")
    c.add_argument("--name", metavar="UI", help="text of a user-interface section")
    c.add_argument("--version", metavar="TEXT", help="text of a version section (build number 0)")
    c.add_argument("--depex-ppi", action="extend", nargs="+", default=[], metavar="GUID",
                   help="a PEI depex that needs every one of these PPIs (PUSH ... AND ... END)")
    c.add_argument("--rebase", metavar="ADDRESS",
                   help="rebase the image to run at ADDRESS (the address of the PE32 "
                   "section's data, i.e. of the image itself): on its section alignment, the "
                   "whole image below 4 GiB for PE32 and below 2^64 for PE32+")
    add_output(c, "OUT.ffs")
    c.set_defaults(run=command_ffs)


def add_fv(sub):
    c = sub.add_parser("fv", help="build a firmware volume from firmware files",
                       description="Builds an FFS2 volume (erase polarity 1, 4 KiB blocks, "
                       "aligned for its most demanding file) holding the files in the order "
                       "given, a pad file wherever a file's alignment needs one. Its PEIMs "
                       "must be built for one machine: that of the PEI core among the files, "
                       "or failing one that of most PEIMs.",
                       epilog=examples(
                           "fwvol fv -o PEI.fv ZulTxtTcgPeim.ffs Other.ffs",
                           "fwvol fv --base 0xFFFE0000 --size 0x10000 -o PEI.fv "
                           "ZulTxtTcgPeim.ffs"))
    c.add_argument("--base", metavar="ADDRESS",
                   help="where the volume will stand, all of it below 4 GiB: every PE32 image "
                   "of a SEC, PEI core or PEIM file is rebased to the address it then has, for "
                   "a volume that runs in place from flash")
    c.add_argument("--size", metavar="BYTES",
                   help="size of the volume (a multiple of 4096, 256 MiB at most; default: as "
                   "small as fits)")
    add_mixed_machines(c)
    add_output(c, "OUT.fv")
    c.add_argument("files", nargs="+", type=input_path, metavar="FILE.ffs")
    c.set_defaults(run=command_fv)


def add_patch(sub):
    c = sub.add_parser("patch", help="insert, replace and delete files in a flash image",
                       description="Edits the volumes of a flash image, also those inside "
                       "LZMA-compressed GUID-defined sections (recompressed with the "
                       "parameters they had), and fixes every size and checksum on the way "
                       "up. Deletions come first (all live files of each GUID, anywhere), "
                       "then replacements (in place if the new file fits there, otherwise the "
                       "old one becomes a pad file of its size and the new one goes to the "
                       "free space), "
                       "then insertions (into the free space). Other files never move. A PEIM "
                       "inserted or replaced must be built for the machine its volume runs: "
                       "that of the volume's PEI core, failing one that of most of its PEIMs, "
                       "failing those that of the image's PEI core (fwvol info shows each "
                       "image's machine).",
                       epilog=examples(
                           f"fwvol patch OVMF_CODE.secboot.fd -o OVMF_CODE.zul.fd --volume-of "
                           f"{PEI_VOLUME} --insert ZulTxtTcgPeim.ffs",
                           "fwvol patch OVMF_CODE_4M.secboot.fd -o OVMF_CODE_4M.zul.fd "
                           f"--volume-of {PEI_VOLUME} --insert ZulTxtTcgPeim.ia32.ffs",
                           "fwvol patch IN.fd -o OUT.fd --replace ZulTxtTcgPeim.ffs "
                           "--delete 11111111-2222-3333-4444-555555555555"))
    c.add_argument("input", type=input_path, metavar="IN.fd")
    add_output(c, "OUT.fd")
    c.add_argument("--volume-of", metavar="GUID",
                   help="the volume named GUID, or the one holding file GUID: where --insert "
                   "goes (needed) and --replace looks (default: the volume holding the file)")
    c.add_argument("--insert", action="extend", nargs="+", default=[], type=input_path,
                   metavar="FILE.ffs",
                   help="add these files to the volume --volume-of names, in this order")
    c.add_argument("--replace", action="extend", nargs="+", default=[], type=input_path,
                   metavar="FILE.ffs",
                   help="put each FILE.ffs in the place of the file of the same GUID")
    c.add_argument("--delete", action="extend", nargs="+", default=[], metavar="GUID",
                   help="mark the files of these GUIDs deleted (state 0xF8 -> 0xE8)")
    add_mixed_machines(c)
    c.set_defaults(run=command_patch)


def add_setvar(sub):
    c = sub.add_parser("setvar", help="write a UEFI variable into a variable store",
                       description="Adds a variable to the authenticated variable store of a "
                       "non-volatile data volume (the OVMF_VARS.fd layout); a variable of the "
                       "same name and GUID is marked deleted.",
                       epilog=examples(
                           "fwvol setvar OVMF_VARS.fd -o VARS.fd --name Setup --guid "
                           "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9 --size 1949 --byte 8=1",
                           "fwvol setvar OVMF_VARS.fd -o VARS.fd --name Blob --guid "
                           "11111111-2222-3333-4444-555555555555 --data-file blob.bin"))
    c.add_argument("input", type=input_path, metavar="IN_VARS.fd")
    add_output(c, "OUT_VARS.fd")
    c.add_argument("--name", required=True, help="the variable's name")
    c.add_argument("--guid", required=True, help="the variable's vendor GUID")
    c.add_argument("--attributes", default="0x7",
                   help="0x1 non-volatile, 0x2 boot service, 0x4 runtime, 0x8 hardware error "
                   "record (default: 0x7)")
    c.add_argument("--data-file", type=input_path, metavar="FILE", help="the variable's data")
    c.add_argument("--size", metavar="N", help="the data: N zero bytes ...")
    c.add_argument("--byte", action="append", default=[], metavar="OFFSET=VALUE",
                   help="... but byte OFFSET is VALUE (decimal or 0x-hex; may be repeated)")
    c.set_defaults(run=command_setvar)


def add_info(sub):
    c = sub.add_parser("info", help="show what is inside a flash image, volume or file",
                       description="Prints the volumes, files, sections, depexes, images "
                       "(with the machine each is built for: 0x14C (IA32), 0x8664 (x64), ...) "
                       "and variables in FILE, and the state of every checksum. FILE may also "
                       "be a PE image alone.",
                       epilog=examples("fwvol info OVMF_CODE_4M.secboot.fd",
                                       "fwvol info ZulTxtTcgPeim.ffs | grep machine"))
    c.add_argument("file", type=input_path, metavar="FILE")
    c.set_defaults(run=command_info)


# The subcommands, in the order --help lists them.
SUBCOMMANDS = (add_ffs, add_fv, add_patch, add_setvar, add_info)


def parser():
    p = Parser(prog="fwvol", description=__doc__, epilog=examples(
        "fwvol ffs --pe ZulTxtTcgPeim.efi --guid " + MODULE + " -o ZulTxtTcgPeim.ffs",
        "fwvol info OVMF_CODE.fd",
        "fwvol COMMAND --help") + "\nReport bugs to the ZulTxtTcgPeim project's issue tracker.")
    p.add_argument("--version", action="version", version=f"fwvol (ZulTxtTcgPeim) {VERSION}",
                   help="print the version and exit")
    sub = p.add_subparsers(dest="command", required=True, parser_class=Parser, title="Commands",
                           metavar="COMMAND")
    for add in SUBCOMMANDS:
        add(sub)
    return p


def main(argv=None):
    args = parser().parse_args(argv)
    try:
        args.run(args)
    except FwvolError as e:
        print(f"fwvol {args.command}: {e}", file=sys.stderr)
        return getattr(e, "status", 1)
    except KeyboardInterrupt:
        print(f"fwvol {args.command}: interrupted", file=sys.stderr)
        return 130
    return 0
