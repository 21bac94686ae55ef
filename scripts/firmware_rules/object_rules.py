"""The firmware check's object rules: the linked freestanding object has no
writable data, no static constructors, no undefined symbol but the machine
boundary, and (with g++'s call graph) a bounded stack within its budgets."""
import json
import os
import re
import subprocess
import sys

from firmware_rules.common import CheckFailed
from firmware_rules.pe_rules import load_pe, pe_figures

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


# Per architecture: the linker's emulation for the object, and the bytes a
# call pushes (its return address).
OBJECT_ARCHES = {"x64": {"emulation": "elf_x86_64", "return_address": 8},
                 "ia32": {"emulation": "elf_i386", "return_address": 4}}


def deepest(nodes, edges, root, max_repeat=2, return_address=8):
    """Largest sum of frames along a call path from root. A function may occur
    twice on a path: the formatter calls itself once for its sub-formats.
    Every call also pushes a return address (8 bytes on x64, 4 on IA32)."""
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
            if depth + return_address > best:
                best, best_path = depth + return_address, path
        return frame + best, [label] + best_path

    depth, path = walk(root, [root])
    return depth, path, sorted(problems)


def link_object(args, arch, module_only):
    """Links the module's objects alone (module_only), then with the hardware
    machine backend (args.out). False, with one line on stderr (the linker's
    first, or its exit status), when either link fails."""
    ld = [args.ld, "-m", arch["emulation"], "-r"]
    try:
        run(ld + ["-o", module_only] + args.module)
        run(ld + ["-o", args.out, module_only] + args.machine)
    except subprocess.CalledProcessError as e:
        reason = (e.stderr or "").strip().splitlines()
        print(f"firmware check FAILED: linking the {args.arch} object: "
              f"{reason[0] if reason else f'{args.ld} exited with {e.returncode}'}",
              file=sys.stderr)
        return False
    return True


def parse_budgets(specs):
    """NAME=BYTES of each --stack-budget, as {NAME: BYTES}."""
    budgets = {}
    for budget in specs:
        name, _, value = budget.partition("=")
        if not value.isdigit():
            raise SystemExit(f"firmware check: --stack-budget {budget}: not NAME=BYTES")
        budgets[name] = int(value)
    return budgets


def symbol_errors(module_only, linked):
    """The module alone may leave only the machine boundary (Machine*)
    undefined; with the hardware backend linked in, nothing may be."""
    errors = []
    stray = [s for s in undefined_symbols(module_only) if not s.startswith("Machine")]
    if stray:
        errors.append("undefined symbols outside the machine boundary: " + ", ".join(stray))
    left = undefined_symbols(linked)
    if left:
        errors.append("undefined symbols after linking the hardware backend: " + ", ".join(left))
    return errors


def section_figures(obj):
    """Code, read-only and writable bytes of the allocated sections, and the
    breaches among them: any writable section, any constructor or destructor
    table."""
    errors = []
    code = rodata = writable = 0
    for name, size, flags in sections(obj):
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
    return (code, rodata, writable), errors


def object_report(args, figures):
    """Prints the object's footprint and returns the report (written as
    footprint.json) that the later rules add to."""
    code, rodata, writable = figures
    report = {"arch": args.arch, "compiler": args.compiler, "code_bytes": code,
              "rodata_bytes": rodata, "writable_bytes": writable, "stack": {}}
    print(f"firmware object: {args.out}")
    print(f"  code bytes:           {code}")
    print(f"  read-only data bytes: {rodata}")
    print(f"  writable bytes:       {writable}")
    return report


def stack_errors(args, arch, budgets, report):
    """The worst-case stack of each entry point and notify function, from g++'s
    call graph (.ci beside the objects), held to its budget; a budget for a
    function not measured is an error too."""
    ci_files = [os.path.splitext(o)[0] + ".ci" for o in args.module + args.machine]
    ci_files = [c for c in ci_files if os.path.exists(c)]
    if not ci_files:
        if budgets:
            return ["stack budgets given but no call graph (-fcallgraph-info=su) found"]
        print("  stack depth: not computed (needs g++ -fcallgraph-info=su)")
        return []
    nodes, edges = parse_callgraph(ci_files)
    by_plain = {}
    for title, (label, _, _) in nodes.items():
        plain = re.sub(r"\(.*", "", label).split()[-1] if label else title
        by_plain.setdefault(plain, title)
    errors = []
    for name in args.entry + args.notify:
        title = name if name in nodes else by_plain.get(name)
        if title is None:
            errors.append(f"no call graph node for {name}")
            continue
        errors += measure_stack(name, title, nodes, edges, arch, budgets.get(name), report)
    for name in budgets:
        if name not in args.entry + args.notify:
            errors.append(f"--stack-budget {name}={budgets[name]}: not an entry point or "
                          "notify function")
    return errors


def measure_stack(name, title, nodes, edges, arch, budget, report):
    """One function's deepest path: printed, put in the report, and judged."""
    depth, path, problems = deepest(nodes, edges, title, return_address=arch["return_address"])
    report["stack"][name] = {"bytes": depth, "path": path, "problems": problems}
    print(f"  worst-case stack of {name}: {depth} bytes (module frames + return addresses)"
          + (f", budget {budget}" if budget is not None else ""))
    print("    deepest path: " + " -> ".join(re.sub(r"\(.*", "", p).split()[-1] for p in path))
    errors = [f"the stack of {name} cannot be bounded: {p}" for p in problems]
    if budget is not None:
        report["stack"][name]["budget"] = budget
        if depth > budget:
            errors.append(f"worst-case stack of {name} is {depth} bytes, over its budget "
                          f"of {budget}")
    return errors


def pe_errors(image, report):
    """The PE image's footprint (--pe), printed and put in the report; an
    image that cannot be read as one is an error."""
    if not image:
        return []
    try:
        data, pe = load_pe(image)
        report["pe"] = pe_figures(pe, data)
    except CheckFailed as e:
        return [str(e)]
    print(f"PE image: {image}")
    print(f"  file bytes:           {report['pe']['file_bytes']}")
    print(f"  code bytes:           {report['pe']['code_bytes']}")
    print(f"  read-only data bytes: {report['pe']['rodata_bytes']}")
    print(f"  relocation bytes:     {report['pe']['reloc_bytes']} "
          f"({report['pe']['relocations']} fixups)")
    return []


def ffs_errors(ffs, report):
    """The firmware file's size (--ffs), printed and put in the report; a file
    whose size cannot be read is an error."""
    if not ffs:
        return []
    try:
        report["ffs_bytes"] = os.path.getsize(ffs)
    except OSError as e:
        return [f"{ffs}: {e.strerror}"]
    print(f"firmware file: {ffs}")
    print(f"  file bytes:           {report['ffs_bytes']}")
    return []


def conclude(args, out_dir, report, errors):
    """With no error, writes the footprint (footprint.json for x64,
    footprint.ARCH.json otherwise) and returns 0; with any, prints each,
    removes the object and any old footprint, and returns 1."""
    footprint = os.path.join(out_dir, "footprint.json" if args.arch == "x64"
                             else f"footprint.{args.arch}.json")
    if errors:
        for e in errors:
            print(f"firmware check FAILED: {e}", file=sys.stderr)
        for path in (args.out, footprint):
            try:
                os.remove(path)
            except OSError:
                pass
        return 1
    with open(footprint, "w") as f:
        json.dump(report, f, indent=2)
    return 0


def check_object(args):
    """Links the object (a failed link ends the check at once), then applies
    the rules in turn, printing the footprint as it goes; their breaches are
    reported together at the end."""
    out_dir = os.path.dirname(args.out)
    os.makedirs(out_dir, exist_ok=True)
    arch = OBJECT_ARCHES[args.arch]
    stem = os.path.splitext(os.path.basename(args.out))[0]
    module_only = os.path.join(out_dir, f"{stem}-module.o")
    if not link_object(args, arch, module_only):
        return 1
    budgets = parse_budgets(args.stack_budget)

    errors = symbol_errors(module_only, args.out)
    figures, section_breaches = section_figures(args.out)
    errors += section_breaches
    report = object_report(args, figures)
    errors += stack_errors(args, arch, budgets, report)
    errors += pe_errors(args.pe, report)
    errors += ffs_errors(args.ffs, report)
    return conclude(args, out_dir, report, errors)
