#!/usr/bin/env python3
"""Boots the module with two builds of zulsim and fails on the first boot
whose report differs: the IA32 build (preset i386-debug, UINTN 32 bits, the
C calling convention, the 6-byte IDTR image, the module's own 64-bit
division) must make exactly the x64 build's register accesses, with the same
values and virtual times, send the same command images, and print the same
messages, byte for byte.

  compare_builds.py REFERENCE_ZULSIM OTHER_ZULSIM [--only TEXT]

--only TEXT compares only the boots whose name holds TEXT (e.g. "2.0/fifo").

Each boot runs `zulsim boot ... --json` with both binaries: every family,
interface, boot mode and TPM state, and the entry gate's cases, with --trace
(every register access, its value and virtual time); then every fault knob
the reference's `zulsim boot --help` lists, on the boots its scope there
says it applies to (the FIFO and CRB boots among its interfaces, PTT for a
knob of the PTT alone; its TPM family and engine), without --trace (a knob
that makes a wait run out would trace a million polls; the report still
carries the commands, messages, access counts and virtual times). A knob no
boot reaches (CMOS/RTC: "device tests only") is not booted. The two standard
outputs and exit statuses must be equal, but for one thing the PI
conventions make differ: a status (a field named ..._status) is UINTN wide,
its error bit 63 on x64 and 31 on IA32; such fields are compared in their
64-bit form. A boot the reference refuses as bad input (exit 2) is a
failure too: it compared nothing. Prints one line per difference or refusal
and a closing "N passed, N failed" line; exit 1 on either, 2 when a binary
cannot be run or its help lists no knob or a scope not understood.
"""
import concurrent.futures
import itertools
import json
import os
import re
import subprocess
import sys

import cli_docs

FAMILIES = ["2.0", "1.2", "none"]
INTERFACES = ["fifo", "crb", "ptt"]
BOOT_MODES = ["normal", "s3"]
STATES = ["fresh", "started", "s3-saved", "s3-lost", "failed"]
GATE_CASES = [
    ["--setup-activation", "0"],
    ["--wait-bypass", "1", "--establishment"],
    ["--establishment"],
    ["--access", "0x01"],
    ["--access", "0x81", "--wait-bypass", "1"],
    ["--timing", "slow"],
    ["--timing", "firmware", "--bus-latency-ns", "250"],
]
# A knob's line in `zulsim boot --help`, under --fault:
# "name.part: what it does [where it applies]".
KNOB_LINE = re.compile(r"([a-z][a-z0-9-]*\.[a-z0-9.-]+): .* \[([^\]]*)\]$")


class HelpError(Exception):
    pass


def knob_boots(name, scope):
    """(name, arguments) of the boots one knob is compared on, from where
    zulsim's help says it applies: the FIFO and the CRB boots among its
    interfaces (a knob of the PTT alone, on a PTT), the first TPM family and
    engine it names; none for a knob no boot reaches."""
    if scope.startswith("device tests only"):
        return []
    interfaces, families, engines = list(INTERFACES), [], []
    if scope not in ("any boot", "any boot with a TPM"):
        if not scope.endswith(" only"):
            raise HelpError(f"{name}: a scope not understood: [{scope}]")
        for part in scope[:-len(" only")].split("; "):
            if part.startswith("TPM "):
                families = part[len("TPM "):].split(", ")
            elif part.endswith(" engine"):
                engines = part[:-len(" engine")].split(", ")
            else:
                interfaces = part.split(", ")
    if (not interfaces or any(i not in INTERFACES for i in interfaces)
            or any(f not in FAMILIES for f in families)
            or any(not e for e in engines)):
        raise HelpError(f"{name}: a scope not understood: [{scope}]")
    arguments = ["--fault", name]
    if families:
        arguments = ["--tpm", families[0]] + arguments
    if engines:
        arguments += ["--engine", engines[0]]
    # PTT is CRB on a PTT chipset: its boot is tried only for a knob of the PTT alone.
    chosen = [i for i in ("fifo", "crb") if i in interfaces] or interfaces[:1]
    if len(chosen) == 1:
        return [(name, ["--interface", chosen[0]] + arguments)]
    return [(f"{interface} {name}", ["--interface", interface] + arguments)
            for interface in chosen]


def fault_knobs(zulsim):
    """[(name, scope)] of every knob `zulsim boot --help` lists under --fault."""
    try:
        text = cli_docs.run_help(zulsim, ["boot"])
    except (OSError, cli_docs.DocsError) as e:
        raise HelpError(str(e)) from e
    for head, description in cli_docs.entries(cli_docs.sections(text).get("options", [])):
        if head.split()[0] == "--fault":
            knobs = [m.groups() for line in description for m in [KNOB_LINE.match(line)] if m]
            if knobs:
                return knobs
    raise HelpError(f"{zulsim} boot --help lists no fault knob under --fault")


def boots(knobs):
    """(name, arguments) of every boot compared: every family, interface,
    boot mode and TPM state, the gate's cases, and each of KNOBS on the boots
    it applies to."""
    for tpm, interface, mode, state in itertools.product(FAMILIES, INTERFACES, BOOT_MODES, STATES):
        yield (f"{tpm}/{interface}/{mode}/{state}",
               ["--tpm", tpm, "--interface", interface, "--boot-mode", mode, "--tpm-state", state,
                "--trace"])
    for case in GATE_CASES:
        for interface in ("fifo", "crb"):
            yield f"{interface} {' '.join(case)}", ["--interface", interface, "--trace"] + case
    for name, scope in knobs:
        yield from knob_boots(name, scope)


def run(zulsim, arguments):
    try:
        done = subprocess.run([zulsim, "boot", *arguments, "--json"],
                              capture_output=True, timeout=120)
    except (OSError, subprocess.TimeoutExpired) as e:
        print(f"compare_builds: {zulsim}: {e}", file=sys.stderr)
        sys.exit(2)
    return done.returncode, done.stdout, done.stderr


def in_64_bit_form(node):
    """The report with every status field in its 64-bit form: an IA32 error
    status (bit 31) carries its error bit as bit 63, as on x64."""
    if isinstance(node, dict):
        result = {}
        for key, value in node.items():
            if (key.endswith("status") and isinstance(value, int) and 0 <= value < 1 << 32
                    and value & 0x80000000):
                value = (1 << 63) | (value & 0x7FFFFFFF)
            result[key] = in_64_bit_form(value)
        return result
    if isinstance(node, list):
        return [in_64_bit_form(item) for item in node]
    return node


def canonical(output):
    """The report's bytes, statuses in their 64-bit form; output that is not
    one JSON document is compared as it is."""
    try:
        return json.dumps(in_64_bit_form(json.loads(output)), indent=2).encode()
    except ValueError:
        return output


def first_difference(a, b):
    for index, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return index
    return min(len(a), len(b))


def main():
    args = sys.argv[1:]
    only = ""
    if len(args) == 4 and args[2] == "--only":
        only = args[3]
        args = args[:2]
    if len(args) != 2:
        print("usage: compare_builds.py REFERENCE_ZULSIM OTHER_ZULSIM [--only TEXT]",
              file=sys.stderr)
        return 2
    reference, other = args
    try:
        knobs = fault_knobs(reference)
        cases = [(name, arguments) for name, arguments in boots(knobs) if only in name]
    except HelpError as e:
        print(f"compare_builds: {e}", file=sys.stderr)
        return 2
    passed = failed = 0
    if not cases:
        print(f"compare_builds: no boot's name holds {only!r}", file=sys.stderr)
        return 2
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        runs = [(name, pool.submit(run, reference, arguments), pool.submit(run, other, arguments))
                for name, arguments in cases]
        for name, first, second in runs:
            status_a, out_a, err_a = first.result()
            status_b, out_b, _ = second.result()
            out_a, out_b = canonical(out_a), canonical(out_b)
            if status_a == 2:
                # Refused as bad input: nothing was booted, nothing compared.
                failed += 1
                print(f"REFUSED: {name}: {err_a.decode(errors='replace').strip()}")
                continue
            if status_a == status_b and out_a == out_b:
                passed += 1
                continue
            failed += 1
            at = first_difference(out_a, out_b)
            print(f"DIFFERS: {name}: exit {status_a} and {status_b}; reports differ at byte {at}: "
                  f"{out_a[max(0, at - 40):at + 40]!r} and {out_b[max(0, at - 40):at + 40]!r}")
    print(f"compare_builds: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
