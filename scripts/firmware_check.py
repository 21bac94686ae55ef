#!/usr/bin/env python3
"""Links the module's freestanding objects into one relocatable object with the
hardware machine backend, checks it, and prints its footprint.

The build fails when the module has a non-empty writable allocated section, a
static constructor or destructor table, or an undefined symbol other than the
machine boundary. With g++'s -fcallgraph-info=su output beside the objects it
also computes the worst-case stack depth of the entry points.
"""
import argparse
import json
import os
import re
import subprocess
import sys

SHF_WRITE = 0x1
SHF_ALLOC = 0x2
SHF_EXECINSTR = 0x4
CTOR_SECTIONS = re.compile(r"^\.(init_array|fini_array|ctors|dtors|preinit_array)")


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


def undefined_symbols(obj):
    out = run(["nm", "-u", obj])
    return sorted({line.split()[-1] for line in out.splitlines() if line.strip()})


def parse_callgraph(ci_files):
    """Nodes (title -> (label, frame bytes, qualifier)) and edges from .ci files."""
    nodes, edges = {}, {}
    node_re = re.compile(r'node: \{ title: "([^"]+)" label: "([^"]*)"')
    edge_re = re.compile(r'edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"')
    for path in ci_files:
        with open(path) as f:
            for line in f:
                m = node_re.search(line)
                if m:
                    title, label = m.group(1), m.group(2)
                    size_m = re.search(r"\\n(\d+) bytes \(([^)]*)\)", label)
                    if size_m:
                        entry = (label.split("\\n")[0], int(size_m.group(1)), size_m.group(2))
                        nodes[title] = entry
                        # Weak definitions are titled "file:name"; callers name them plainly.
                        if ":" in title:
                            nodes[title.rsplit(":", 1)[1]] = entry
                    elif title not in nodes:
                        nodes[title] = (label.split("\\n")[0], None, "external")
                    continue
                m = edge_re.search(line)
                if m:
                    edges.setdefault(m.group(1), set()).add(m.group(2))
    return nodes, edges


def deepest(nodes, edges, root, max_repeat=2):
    """Largest sum of frames along a call path from root. A function may occur
    twice on a path: the formatter calls itself once for its sub-formats.
    Every call also pushes an 8-byte return address."""
    problems = set()

    def walk(name, on_path):
        label, frame, kind = nodes.get(name, (name, None, "external"))
        if frame is None:
            if name != "__indirect_call":
                problems.add(f"no stack figure for {label}")
            return 0, [label]
        if "dynamic" in kind and "bounded" not in kind:
            problems.add(f"unbounded dynamic stack in {label}")
        best, best_path = 0, []
        for callee in sorted(edges.get(name, ())):
            if on_path.count(callee) >= max_repeat:
                continue
            depth, path = walk(callee, on_path + [callee])
            if depth + 8 > best:
                best, best_path = depth + 8, path
        return frame + best, [label] + best_path

    depth, path = walk(root, [root])
    return depth, path, sorted(problems)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--ld", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--compiler", default="")
    ap.add_argument("--module", nargs="+", required=True)
    ap.add_argument("--machine", nargs="+", required=True)
    ap.add_argument("--entry", action="append", default=[])
    ap.add_argument("--notify", action="append", default=[])
    args = ap.parse_args()

    out_dir = os.path.dirname(args.out)
    os.makedirs(out_dir, exist_ok=True)
    module_only = os.path.join(out_dir, "ZulTxtTcgPeim-module.o")
    run([args.ld, "-r", "-o", module_only] + args.module)
    run([args.ld, "-r", "-o", args.out, module_only] + args.machine)

    errors = []
    stray = [s for s in undefined_symbols(module_only) if not s.startswith("Machine")]
    if stray:
        errors.append("undefined symbols outside the machine boundary: " + ", ".join(stray))
    left = undefined_symbols(args.out)
    if left:
        errors.append("undefined symbols after linking the hardware backend: " + ", ".join(left))

    code = rodata = writable = 0
    for name, size, flags in sections(args.out):
        if not flags & SHF_ALLOC or size == 0:
            continue
        if CTOR_SECTIONS.match(name):
            errors.append(f"static constructor/destructor table {name} ({size} bytes)")
        if flags & SHF_WRITE:
            writable += size
            errors.append(f"writable section {name} ({size} bytes)")
        elif flags & SHF_EXECINSTR:
            code += size
        else:
            rodata += size

    report = {"compiler": args.compiler, "code_bytes": code, "rodata_bytes": rodata,
              "writable_bytes": writable, "stack": {}}
    print(f"firmware object: {args.out}")
    print(f"  code bytes:           {code}")
    print(f"  read-only data bytes: {rodata}")
    print(f"  writable bytes:       {writable}")

    ci_files = [os.path.splitext(o)[0] + ".ci" for o in args.module + args.machine]
    ci_files = [c for c in ci_files if os.path.exists(c)]
    if ci_files:
        nodes, edges = parse_callgraph(ci_files)
        by_plain = {}
        for title, (label, _, _) in nodes.items():
            plain = re.sub(r"\(.*", "", label).split()[-1] if label else title
            by_plain.setdefault(plain, title)
        for name in args.entry + args.notify:
            title = name if name in nodes else by_plain.get(name)
            if title is None:
                errors.append(f"no call graph node for {name}")
                continue
            depth, path, problems = deepest(nodes, edges, title)
            report["stack"][name] = {"bytes": depth, "path": path, "problems": problems}
            print(f"  worst-case stack of {name}: {depth} bytes (module frames + return addresses)")
            print("    deepest path: " + " -> ".join(re.sub(r"\(.*", "", p).split()[-1] for p in path))
            for p in problems:
                print(f"    note: {p}")
    else:
        print("  stack depth: not computed (needs g++ -fcallgraph-info=su)")

    with open(os.path.join(out_dir, "footprint.json"), "w") as f:
        json.dump(report, f, indent=2)
    if errors:
        for e in errors:
            print(f"firmware check FAILED: {e}", file=sys.stderr)
        try:
            os.remove(args.out)
        except OSError:
            pass
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
