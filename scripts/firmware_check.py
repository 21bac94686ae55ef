#!/usr/bin/env python3
"""The firmware check: what the firmware build makes must be fit to run as a
PEIM, or the build fails.

  firmware_check.py pe --image X.efi --map X.map --entry NAME [--arch x64|ia32]
      Checks a PEIM image of the architecture: x64 is PE32+ (magic 0x20b),
      machine 0x8664, DIR64 relocations only; IA32 is PE32 (magic 0x10b),
      machine 0x14c, HIGHLOW relocations only. Both: subsystem EFI boot
      service driver, the entry point at the named symbol of the linker's map
      (lld-link /lldmap), only code, read-only data and base relocations, no
      imports or other directories, no writable section, file layout equal to
      memory layout (it can run in place), no input section aligned beyond
      the image's section alignment. A breach removes the image.

  firmware_check.py object [--arch x64|ia32] --ld LD --out X.o --module OBJ...
                           --machine OBJ... [--stack-budget NAME=BYTES ...]
      Links the module's freestanding objects into one relocatable object
      with the hardware machine backend and checks it: no non-empty writable
      allocated section, no static constructor or destructor table, no
      undefined symbol but the machine boundary. With g++'s
      -fcallgraph-info=su output beside the objects it also computes the
      worst-case stack depth of the entry points, and fails when one passes
      its budget or cannot be bounded (a function without a stack figure, an
      unbounded dynamic frame). Prints the footprint, with that of the PE
      image (--pe) and its firmware file (--ffs), and writes footprint.json
      (footprint.ia32.json for IA32) beside the object.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

# The rules live in firmware_rules/: the object rules and the PE rules apart.
from firmware_rules.object_rules import OBJECT_ARCHES, check_object, deepest, parse_callgraph  # noqa: E402,F401 (deepest, parse_callgraph: for the tests)
from firmware_rules.pe_rules import ARCHES, check_pe  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="command", required=True)
    pe = sub.add_parser("pe", help="check a PE32 or PE32+ image")
    pe.add_argument("--image", required=True)
    pe.add_argument("--map", required=True, help="lld-link /lldmap output of the link")
    pe.add_argument("--entry", required=True, help="symbol the entry point must be")
    pe.add_argument("--arch", choices=sorted(ARCHES), default="x64",
                    help="the architecture the image must be built for (default x64)")
    obj = sub.add_parser("object", help="link and check the firmware object; footprint")
    obj.add_argument("--arch", choices=sorted(OBJECT_ARCHES), default="x64")
    obj.add_argument("--stack-budget", action="append", default=[], metavar="NAME=BYTES",
                     help="fail when NAME's worst-case stack passes BYTES")
    obj.add_argument("--ld", required=True)
    obj.add_argument("--out", required=True)
    obj.add_argument("--compiler", default="")
    obj.add_argument("--module", nargs="+", required=True)
    obj.add_argument("--machine", nargs="+", required=True)
    obj.add_argument("--entry", action="append", default=[])
    obj.add_argument("--notify", action="append", default=[])
    obj.add_argument("--pe", help="PE32+ image whose footprint is reported with the object's")
    obj.add_argument("--ffs", help="firmware file whose size is reported with the object's")
    args = ap.parse_args()
    return check_pe(args) if args.command == "pe" else check_object(args)



if __name__ == "__main__":
    sys.exit(main())
