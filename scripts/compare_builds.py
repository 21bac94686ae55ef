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
(every register access, its value and virtual time); every fault knob of the
FIFO, CRB and PEI Foundation on a boot it applies to, without it (a knob that
makes a wait run out would trace a million polls; the report still carries
the commands, messages, access counts and virtual times). The two standard
outputs and exit statuses must be equal, but for one thing the PI
conventions make differ: a status (a field named ..._status) is UINTN wide,
its error bit 63 on x64 and 31 on IA32; such fields are compared in their
64-bit form. Prints one line per
difference and a closing "N passed, N failed" line; exit 1 on a difference,
2 when a binary cannot be run.
"""
import concurrent.futures
import itertools
import json
import os
import subprocess
import sys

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
FIFO_KNOBS = ["fifo.locality-never-granted", "fifo.sts-valid-never", "fifo.command-ready-never",
              "fifo.burst-stuck-send", "fifo.burst-stuck-read", "fifo.burst-fixed-1",
              "fifo.burst-fixed-8", "fifo.expect-clear-early", "fifo.expect-stuck-set",
              "fifo.data-avail-never", "fifo.data-avail-stuck", "fifo.response-short",
              "fifo.relinquish-ignored", "fifo.vanish", "fifo.vanish-on-go"]
CRB_KNOBS = ["crb.locality-never-granted", "crb.cmd-ready-stuck", "crb.go-idle-stuck",
             "crb.tpm-sts-set", "crb.start-stuck", "crb.cmd-address-zero", "crb.rsp-address-zero",
             "crb.response-tag-c4", "crb.response-size-below-header",
             "crb.response-size-at-limit", "crb.response-size-over-limit",
             "crb.response-size-over-capacity", "crb.registers-all-ones",
             "crb.response-size-changes", "crb.vanish-after-start"]
PEI_KNOBS = ["pei.locate-ppi", "pei.get-variable", "pei.notify-ppi", "pei.get-boot-mode",
             "pei.install-ppi"]


def boots():
    """(name, arguments) of every boot compared."""
    for tpm, interface, mode, state in itertools.product(FAMILIES, INTERFACES, BOOT_MODES, STATES):
        yield (f"{tpm}/{interface}/{mode}/{state}",
               ["--tpm", tpm, "--interface", interface, "--boot-mode", mode, "--tpm-state", state,
                "--trace"])
    for case in GATE_CASES:
        for interface in ("fifo", "crb"):
            yield f"{interface} {' '.join(case)}", ["--interface", interface, "--trace"] + case
    for knob in FIFO_KNOBS:
        yield knob, ["--interface", "fifo", "--fault", knob]
    for knob in CRB_KNOBS:
        yield knob, ["--interface", "crb", "--fault", knob]
    for knob in PEI_KNOBS:
        for interface in ("fifo", "crb"):
            yield f"{interface} {knob}", ["--interface", interface, "--fault", knob]


def run(zulsim, arguments):
    try:
        done = subprocess.run([zulsim, "boot", *arguments, "--json"],
                              capture_output=True, timeout=120)
    except (OSError, subprocess.TimeoutExpired) as e:
        print(f"compare_builds: {zulsim}: {e}", file=sys.stderr)
        sys.exit(2)
    return done.returncode, done.stdout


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
    passed = failed = 0
    cases = [(name, arguments) for name, arguments in boots() if only in name]
    if not cases:
        print(f"compare_builds: no boot's name holds {only!r}", file=sys.stderr)
        return 2
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        runs = [(name, pool.submit(run, reference, arguments), pool.submit(run, other, arguments))
                for name, arguments in cases]
        for name, first, second in runs:
            status_a, out_a = first.result()
            status_b, out_b = second.result()
            out_a, out_b = canonical(out_a), canonical(out_b)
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
