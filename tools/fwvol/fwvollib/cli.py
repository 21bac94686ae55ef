"""fwvol: builds firmware files and volumes, patches flash images and writes
UEFI variables into a variable store.

Every command reads its inputs whole, checks them (sizes, checksums), makes
its output in memory, reads it back, and only then writes it, through a
temporary file beside the output that is renamed into place: on any error
nothing is written. Errors are one line on stderr, exit status 1 (2 for a
command line that does not parse)."""
import argparse
import sys

from . import ffs
from .common import FwvolError, format_guid, parse_guid, parse_number, read_file, write_atomically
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
    out = ffs.build_peim(image, parse_guid(args.guid), args.name, args.version, depex)
    ffs.read_standalone_file(out, "new firmware file")
    write_atomically(args.output, out)


def command_fv(args):
    files = [ffs.read_standalone_file(read_file(path, "firmware file"), path)
             for path in args.files]
    names = [f.guid for f in files]
    for guid in names:
        if names.count(guid) > 1:
            raise FwvolError(f"file {format_guid(guid)} given twice")
    size = parse_number(args.size, "--size") if args.size is not None else None
    base = parse_number(args.base, "--base") if args.base is not None else None
    out = build_volume(files, size, base)
    FlashImage(out, "new volume")
    write_atomically(args.output, out)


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
    for file in replaces:
        volume = target or one_volume(image, file.guid, "file")
        entries = volume.find(file.guid)
        if not entries:
            raise FwvolError(f"file {file.name} to replace is not in volume {volume.label}")
        volume.replace(entries[0], file)
    for file in inserts:
        target.insert(file)

    out = image.serialize()
    FlashImage(out, "patched image")
    write_atomically(args.output, out)


def command_setvar(args):
    store = VariableStore(read_file(args.input, "variable store"), args.input)
    if (args.data_file is None) == (args.size is None):
        raise FwvolError("give the data with either --data-file FILE or --size N")
    if args.data_file is not None:
        if args.byte:
            raise FwvolError("--byte goes with --size, not with --data-file")
        value = read_file(args.data_file, "data file")
    else:
        value = bytearray(parse_number(args.size, "--size"))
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
    write_atomically(args.output, bytes(store.data))


def command_info(args):
    from .info import describe
    for line in describe(read_file(args.file, "input"), args.file):
        print(line)


class Parser(argparse.ArgumentParser):
    """Command-line mistakes as one line too."""

    def error(self, message):
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def parser():
    p = Parser(prog="fwvol", description=__doc__,
               formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="command", required=True, parser_class=Parser)

    c = sub.add_parser("ffs", help="build a firmware file from a PE32+ image",
                       description="Builds a PEIM firmware file: [PEI depex], the PE32 image "
                       "(a raw pad section before it puts it on the alignment its sections "
                       "need, and the file asks for that alignment), [UI], [version]. The "
                       "file is written in the standalone form (state bits as with erase "
                       "polarity 0).")
    c.add_argument("--pe", required=True, metavar="IMAGE.efi", help="the PE32+ image")
    c.add_argument("--guid", required=True, help="the file's name GUID")
    c.add_argument("--type", choices=sorted(FILE_TYPES), default="peim",
                   help="file type (default: peim)")
    c.add_argument("--name", metavar="UI", help="text of a user-interface section")
    c.add_argument("--version", metavar="TEXT", help="text of a version section (build number 0)")
    c.add_argument("--depex-ppi", action="extend", nargs="+", default=[], metavar="GUID",
                   help="a PEI depex that needs every one of these PPIs (PUSH ... AND ... END)")
    c.add_argument("--rebase", metavar="ADDRESS",
                   help="rebase the image to run at ADDRESS (the address of the PE32 "
                   "section's data, i.e. of the image itself)")
    c.add_argument("-o", dest="output", required=True, metavar="OUT.ffs")
    c.set_defaults(run=command_ffs)

    c = sub.add_parser("fv", help="build a firmware volume from firmware files",
                       description="Builds an FFS2 volume (erase polarity 1, 4 KiB blocks, "
                       "aligned for its most demanding file) holding the files in the order "
                       "given, a pad file wherever a file's alignment needs one.")
    c.add_argument("--base", metavar="ADDRESS",
                   help="where the volume will stand: every PE32 image of a SEC, PEI core or "
                   "PEIM file is rebased to the address it then has, for a volume that runs "
                   "in place from flash")
    c.add_argument("--size", metavar="BYTES",
                   help="size of the volume (a multiple of 4096; default: as small as fits)")
    c.add_argument("-o", dest="output", required=True, metavar="OUT.fv")
    c.add_argument("files", nargs="+", metavar="FILE.ffs")
    c.set_defaults(run=command_fv)

    c = sub.add_parser("patch", help="insert, replace and delete files in a flash image",
                       description="Edits the volumes of a flash image, also those inside "
                       "LZMA-compressed GUID-defined sections (recompressed with the "
                       "parameters they had), and fixes every size and checksum on the way "
                       "up. Deletions come first (all live files of each GUID, anywhere), "
                       "then replacements (in place if the new file fits there, otherwise the "
                       "old one becomes a pad file of its size and the new one goes to the "
                       "free space), "
                       "then insertions (into the free space). Other files never move.")
    c.add_argument("input", metavar="IN.fd")
    c.add_argument("-o", dest="output", required=True, metavar="OUT.fd")
    c.add_argument("--volume-of", metavar="GUID",
                   help="the volume named GUID, or the one holding file GUID: where --insert "
                   "goes (needed) and --replace looks (default: the volume holding the file)")
    c.add_argument("--insert", action="extend", nargs="+", default=[], metavar="FILE.ffs",
                   help="add these files to the volume --volume-of names, in this order")
    c.add_argument("--replace", action="extend", nargs="+", default=[], metavar="FILE.ffs",
                   help="put each FILE.ffs in the place of the file of the same GUID")
    c.add_argument("--delete", action="extend", nargs="+", default=[], metavar="GUID",
                   help="mark the files of these GUIDs deleted (state 0xF8 -> 0xE8)")
    c.set_defaults(run=command_patch)

    c = sub.add_parser("setvar", help="write a UEFI variable into a variable store",
                       description="Adds a variable to the authenticated variable store of a "
                       "non-volatile data volume (the OVMF_VARS.fd layout); a variable of the "
                       "same name and GUID is marked deleted.")
    c.add_argument("input", metavar="IN_VARS.fd")
    c.add_argument("-o", dest="output", required=True, metavar="OUT_VARS.fd")
    c.add_argument("--name", required=True)
    c.add_argument("--guid", required=True)
    c.add_argument("--attributes", default="0x7",
                   help="0x1 non-volatile, 0x2 boot service, 0x4 runtime, 0x8 hardware error "
                   "record (default: 0x7)")
    c.add_argument("--data-file", metavar="FILE", help="the variable's data")
    c.add_argument("--size", metavar="N", help="the data: N zero bytes ...")
    c.add_argument("--byte", action="append", default=[], metavar="OFFSET=VALUE",
                   help="... but byte OFFSET is VALUE (decimal or 0x-hex; may be repeated)")
    c.set_defaults(run=command_setvar)

    c = sub.add_parser("info", help="show what is inside a flash image, volume or file",
                       description="Prints the volumes, files, sections, depexes, PE32 "
                       "images and variables in FILE, and the state of every checksum.")
    c.add_argument("file", metavar="FILE")
    c.set_defaults(run=command_info)
    return p


def main(argv=None):
    args = parser().parse_args(argv)
    try:
        args.run(args)
    except FwvolError as e:
        print(f"fwvol {args.command}: {e}", file=sys.stderr)
        return 1
    return 0
