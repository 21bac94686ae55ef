#!/usr/bin/python3
"""Checks an installed tree as a user gets it: the Debian package (extracted
into a scratch root with dpkg-deb, its control fields and dependencies read),
or a `cmake --install --prefix` tree. Runs the installed tools from there, and
only from there:

    package_check.py --deb PACKAGE.deb --version 1.0 --source-dir SRC --firmware F ...
    package_check.py --prefix STAGE    --version 1.0 --source-dir SRC --firmware F ...

Every piece is judged by what the installed files do: zulsim boots and its
report validates against the installed schema, fwvol reads the installed
firmware file, the completions are run in bash and compared with the options
the installed tools' --help lists, the man pages with the same. Prints one
line per finding and exits 1 when there is one."""
import argparse
import gzip
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

FILE_GUID = "0D59AEB8-285C-47AD-9FFB-0DAD8BA70924"
VARIABLE_PPI_GUID = "2AB86EF5-ECB5-4134-B556-3854CA1FE1B4"


class Checker:
    def __init__(self, prefix, version, source_dir, firmware):
        self.prefix = prefix
        self.version = version
        self.source_dir = source_dir
        self.firmware = firmware
        self.findings = []
        # The installed tools, run with nothing of the build or the tree.
        self.env = {"PATH": os.path.join(prefix, "bin") + ":/usr/bin:/bin", "LC_ALL": "C.UTF-8",
                    "HOME": tempfile.gettempdir()}

    def fail(self, message):
        self.findings.append(message)

    def path(self, relative):
        return os.path.join(self.prefix, relative)

    def need(self, relative):
        if not os.path.isfile(self.path(relative)):
            self.fail(f"missing: {relative}")
            return False
        return True

    def run(self, words, cwd=None):
        tool = self.path(os.path.join("bin", words[0]))
        return subprocess.run([tool, *words[1:]], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, env=self.env, cwd=cwd or tempfile.gettempdir(),
                              timeout=120)

    # --- the files -----------------------------------------------------------

    def files(self):
        self.need("bin/zulsim")
        if self.need("bin/fwvol"):
            with open(self.path("bin/fwvol")) as f:
                first = f.readline().strip()
            if first != "#!/usr/bin/python3":
                self.fail(f"bin/fwvol: shebang {first!r}, not #!/usr/bin/python3")
        library = os.path.join(self.source_dir, "tools/fwvol/fwvollib")
        for name in sorted(os.listdir(library)):
            if name.endswith(".py"):
                self.same(f"share/zultxttcgpeim/fwvol/fwvollib/{name}", os.path.join(library, name))
        self.same("share/zultxttcgpeim/report.schema.json",
                  os.path.join(self.source_dir, "tools/zulsim/report.schema.json"))
        for built in self.firmware:
            self.same(f"share/zultxttcgpeim/firmware/{os.path.basename(built)}", built)
        for tool in ("zulsim", "fwvol"):
            self.need(f"share/bash-completion/completions/{tool}")

    def same(self, relative, original):
        if self.need(relative):
            with open(self.path(relative), "rb") as a, open(original, "rb") as b:
                if a.read() != b.read():
                    self.fail(f"{relative}: differs from {original}")

    # --- the tools run -------------------------------------------------------

    def zulsim(self):
        if not os.path.isfile(self.path("bin/zulsim")):
            return
        version = self.run(["zulsim", "--version"])
        if version.returncode != 0 or version.stdout.strip() != f"zulsim {self.version}":
            self.fail(f"zulsim --version: exit {version.returncode}, {version.stdout.strip()!r}")
        boot = self.run(["zulsim", "boot"])
        if boot.returncode != 0 \
                or not re.search(r"^  Startup sent by the module: +CLEAR, accepted", boot.stdout, re.M) \
                or not re.search(r"^  Skip TPM Startup PPI: +installed", boot.stdout, re.M):
            self.fail(f"zulsim boot: exit {boot.returncode}, no CLEAR accepted and PPI installed "
                      f"in its verdict ({boot.stderr.strip()[:200]!r})")
        s3 = self.run(["zulsim", "boot", "--boot-mode", "s3", "--tpm-state", "s3-saved", "--json"])
        try:
            report = json.loads(s3.stdout)
        except ValueError:
            self.fail(f"zulsim boot --json: exit {s3.returncode}, not JSON")
            return
        if s3.returncode != 0 or report.get("skip_tpm_startup_ppi") is not True \
                or report.get("startup_form") != "STATE":
            self.fail(f"zulsim boot --boot-mode s3 --json: exit {s3.returncode}, "
                      f"startup_form {report.get('startup_form')!r}, "
                      f"skip_tpm_startup_ppi {report.get('skip_tpm_startup_ppi')!r}")
        schema_path = self.path("share/zultxttcgpeim/report.schema.json")
        if os.path.isfile(schema_path):
            import jsonschema
            with open(schema_path) as f:
                schema = json.load(f)
            try:
                jsonschema.validate(report, schema)
            except jsonschema.ValidationError as e:
                self.fail(f"zulsim boot --json: not valid by the installed schema: {e.message}")

    def fwvol(self):
        if not os.path.isfile(self.path("bin/fwvol")):
            return
        # Each shipped firmware file read by the installed fwvol: the module's
        # PEIM for its machine (x64, or IA32 for a .ia32 twin).
        for built in self.firmware:
            if built.endswith(".ffs"):
                stem = os.path.basename(built)[:-len(".ffs")]
                machine = "0x14C" if stem.endswith(".ia32") else "0x8664"
                self.firmware_file(stem, machine)

    def firmware_file(self, stem, machine):
        ffs = self.path(f"share/zultxttcgpeim/firmware/{stem}.ffs")
        if not os.path.isfile(ffs):
            return
        info = self.run(["fwvol", "info", ffs])
        wanted = [rf"file {FILE_GUID}: PEIM, .*header checksum ok",
                  rf"PEI depex .*: PUSH {VARIABLE_PPI_GUID} END",
                  rf"PE32 .*machine {machine}\b.*subsystem 11", r'UI .*: "ZulTxtTcgPeim"',
                  rf'version .*: "{re.escape(self.version)}", build 0']
        missing = [w for w in wanted if not re.search(w, info.stdout)]
        if info.returncode != 0 or missing:
            self.fail(f"fwvol info {stem}.ffs: exit {info.returncode}, lacks {missing} "
                      f"({info.stderr.strip()[-200:]!r})")
        # It writes too: a firmware file from the installed image, byte for
        # byte the shipped one (made by the same command in the build).
        efi = self.path(f"share/zultxttcgpeim/firmware/{stem}.efi")
        if os.path.isfile(efi):
            with tempfile.TemporaryDirectory() as work:
                out = os.path.join(work, "again.ffs")
                made = self.run(["fwvol", "ffs", "--pe", efi, "--guid", FILE_GUID, "--name",
                                 "ZulTxtTcgPeim", "--version", self.version, "--depex-ppi",
                                 VARIABLE_PPI_GUID, "-o", out])
                if made.returncode != 0 or open(out, "rb").read() != open(ffs, "rb").read():
                    self.fail(f"fwvol ffs from the installed {stem}.efi: exit {made.returncode}, "
                              "not the shipped firmware file")

    # --- what --help lists, read plainly ---------------------------------------

    def help_of(self, tool, words):
        result = self.run([tool, *words, "--help"])
        if result.returncode != 0:
            self.fail(f"{tool} {' '.join(words)} --help: exit {result.returncode}")
        return result.stdout

    @staticmethod
    def listed(help_text):
        """(subcommands, options, {option: choices}) as a reader of the help
        sees them: options are the entries starting with '-' under an options
        heading; subcommands the entries under a commands heading, or
        argparse's {a,b,...} in its usage line."""
        subcommands, options, choices, heading = [], set(), {}, ""
        for line in help_text.splitlines():
            if line and not line.startswith(" "):
                heading = line.lower()
                usage = re.search(r"\{([^}]*)\} \.\.\.", line)
                if line.startswith("usage:") and usage:
                    subcommands = usage.group(1).split(",")
                continue
            entry = re.match(r"  (-\S.*?)(\s{2,}|$)", line)
            if entry and "options" in heading or entry and "optional arguments" in heading:
                head = entry.group(1)
                options.update(re.findall(r"(?:^|[ ,])(--?[A-Za-z][\w-]*)", head))
                values = re.search(r"\{([^}]*)\}", head)
                if values:
                    for option in re.findall(r"(?:^|[ ,])(--?[A-Za-z][\w-]*)", head):
                        choices[option] = set(values.group(1).split(","))
            # A subcommand: a lower-case word and its help, under a heading
            # that says commands (CLI11's "Subcommands:", or "Commands:").
            sub = re.match(r" {2,4}([a-z][\w-]*)\s{2,}\S", line)
            if sub and "commands" in heading:
                subcommands.append(sub.group(1))
        return subcommands, options, choices

    # --- completions -----------------------------------------------------------

    def complete(self, tool, cases, cwd):
        """Runs the installed completion for each list of words (the last one
        being completed): [[candidates]]."""
        script = self.path(f"share/bash-completion/completions/{tool}")
        lines = [f"source {shq(script)} || exit 3",
                 f"function=$(complete -p {tool} | sed -n 's/.*-F \\([^ ]*\\) .*/\\1/p')",
                 '[ -n "$function" ] || exit 4']
        for words in cases:
            lines.append(f"COMP_WORDS=({' '.join(shq(w) for w in words)}); "
                         f"COMP_CWORD={len(words) - 1}; COMP_LINE={shq(' '.join(words))}; "
                         'COMPREPLY=(); "$function"; printf "%s\\n" "${COMPREPLY[@]}"; echo "@@"')
        result = subprocess.run(["bash", "--norc", "--noprofile", "-c", "\n".join(lines)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                cwd=cwd, timeout=60)
        if result.returncode != 0:
            self.fail(f"completion for {tool}: bash exit {result.returncode} "
                      f"({result.stderr.strip()[:200]!r})")
            return [[] for _ in cases]
        blocks = result.stdout.split("@@\n")[:-1]
        return [[w for w in block.split("\n") if w] for block in blocks]

    def completions(self, tool):
        if not os.path.isfile(self.path(f"share/bash-completion/completions/{tool}")) \
                or not os.path.isfile(self.path(f"bin/{tool}")):
            return
        top_subs, top_options, _ = self.listed(self.help_of(tool, []))
        if not top_subs:
            self.fail(f"{tool} --help: no subcommands found")
        cases, expected = [], []
        cases.append([tool, ""])
        expected.append((f"{tool} <TAB>", set(top_subs)))
        cases.append([tool, "-"])
        expected.append((f"{tool} -<TAB>", top_options))
        with tempfile.TemporaryDirectory() as cwd:
            open(os.path.join(cwd, "golden.json"), "w").close()
            for sub in top_subs:
                _, options, choices = self.listed(self.help_of(tool, [sub]))
                cases.append([tool, sub, "-"])
                expected.append((f"{tool} {sub} -<TAB>", options))
                for option, values in sorted(choices.items()):
                    cases.append([tool, sub, option, ""])
                    expected.append((f"{tool} {sub} {option} <TAB>", values))
            # A file option completes file names.
            file_option = {"zulsim": ["boot", "--expect"], "fwvol": ["ffs", "--pe"]}[tool]
            cases.append([tool, *file_option, "gol"])
            expected.append((f"{tool} {' '.join(file_option)} gol<TAB>", {"golden.json"}))
            got = self.complete(tool, cases, cwd)
        for (what, want), have in zip(expected, got):
            if set(have) != want:
                self.fail(f"completion {what}: lacks {sorted(want - set(have))}, "
                          f"offers beyond --help {sorted(set(have) - want)}")

    # --- man pages ---------------------------------------------------------------

    def man_pages(self, tool):
        if not os.path.isfile(self.path(f"bin/{tool}")):
            return
        subs, _, _ = self.listed(self.help_of(tool, []))
        for page, words in [(tool, [])] + [(f"{tool}-{s}", [s]) for s in subs]:
            relative = f"share/man/man1/{page}.1.gz"
            if not self.need(relative):
                continue
            try:
                with gzip.open(self.path(relative), "rt") as f:
                    roff = f.read()
            except (OSError, EOFError) as e:
                self.fail(f"{relative}: not gzip ({e})")
                continue
            if not re.search(rf'^\.TH {re.escape(page.upper())} "?1"? ', roff, re.M):
                self.fail(f"{relative}: no .TH {page.upper()} 1 title")
            text = re.sub(r"\\f[BIRP]|\\[,/]", "", roff).replace("\\-", "-")
            if not re.search(rf"^{re.escape(page)} - \S", text, re.M):
                self.fail(f"{relative}: its NAME is not '{page} - ...'")
            _, options, _ = self.listed(self.help_of(tool, words))
            absent = sorted(o for o in options if not re.search(rf"(?<![\w-]){re.escape(o)}(?![\w-])", text))
            if absent:
                self.fail(f"{relative}: lacks the options {absent}")

    def check(self):
        self.files()
        self.zulsim()
        self.fwvol()
        for tool in ("zulsim", "fwvol"):
            self.completions(tool)
            self.man_pages(tool)
        return self.findings


def shq(word):
    return "'" + word.replace("'", "'\\''") + "'"


def check_control(deb, version):
    """The control fields, and every dependency satisfied by this machine's
    installed packages (what dpkg -i would ask for)."""
    findings = []
    fields = {}
    for name in ("Package", "Version", "Architecture", "Maintainer", "Depends", "Description"):
        fields[name] = subprocess.run(["dpkg-deb", "-f", deb, name], stdout=subprocess.PIPE,
                                      text=True, check=False).stdout.strip()
    if fields["Package"] != "zultxttcgpeim":
        findings.append(f"control: Package {fields['Package']!r}")
    if fields["Version"] != version:
        findings.append(f"control: Version {fields['Version']!r}, the project's is {version!r}")
    arch = subprocess.run(["dpkg", "--print-architecture"], stdout=subprocess.PIPE, text=True,
                          check=False).stdout.strip()
    if fields["Architecture"] != arch:
        findings.append(f"control: Architecture {fields['Architecture']!r}, not {arch!r}")
    if not re.fullmatch(r".+ <[^@\s]+@[^>\s]+>", fields["Maintainer"]):
        findings.append(f"control: Maintainer {fields['Maintainer']!r} is not 'Name <address>'")
    if len(fields["Description"].splitlines()) < 2:
        findings.append("control: Description has no long description")
    depends = [d.strip() for d in fields["Depends"].split(",") if d.strip()]
    names = {re.match(r"[\w.+-]+", d).group(0) for d in depends}
    for needed in ("libtpms0", "python3", "libstdc++6"):
        if needed not in names:
            findings.append(f"control: Depends lacks {needed} ({fields['Depends']!r})")
    for dependency in depends:
        if not any(satisfied(alternative.strip()) for alternative in dependency.split("|")):
            findings.append(f"control: dependency {dependency!r} is not satisfied here")
    return findings


def satisfied(dependency):
    match = re.fullmatch(r"([\w.+-]+)(?::\w+)?(?:\s*\((<<|<=|=|>=|>>)\s*([^)]+)\))?", dependency)
    if not match:
        return False
    name, relation, wanted = match.groups()
    query = subprocess.run(["dpkg-query", "-W", "-f=${Status}\t${Version}\n", name],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, check=False)
    for line in query.stdout.splitlines():
        status, _, installed = line.partition("\t")
        if not status.endswith(" installed"):
            continue
        if relation is None:
            return True
        ops = {"<<": "lt", "<=": "le", "=": "eq", ">=": "ge", ">>": "gt"}
        if subprocess.run(["dpkg", "--compare-versions", installed, ops[relation], wanted]).returncode == 0:
            return True
    return False


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    where = p.add_mutually_exclusive_group(required=True)
    where.add_argument("--deb", help="a Debian package, extracted into a scratch root")
    where.add_argument("--prefix", help="an installed prefix (cmake --install --prefix)")
    p.add_argument("--version", required=True, help="the project's version")
    p.add_argument("--source-dir", required=True)
    p.add_argument("--firmware", nargs="*", default=[], help="the built firmware files that ship")
    args = p.parse_args(argv)
    findings = []
    root = prefix = None
    try:
        if args.deb and not os.path.isfile(args.deb):
            findings.append(f"no package {args.deb}")
        elif args.deb:
            findings += check_control(args.deb, args.version)
            root = tempfile.mkdtemp(prefix="zul-package-root.")
            subprocess.run(["dpkg-deb", "-x", args.deb, root], check=True)
            prefix = os.path.join(root, "usr")
        else:
            prefix = os.path.abspath(args.prefix)
        if prefix:
            findings += Checker(prefix, args.version, os.path.abspath(args.source_dir),
                                args.firmware).check()
    finally:
        if root:
            shutil.rmtree(root)
    what = args.deb or args.prefix
    for finding in findings:
        print(f"package_check: {finding}")
    if findings:
        print(f"package_check: {what}: {len(findings)} findings")
        return 1
    print(f"package_check: {what}: every piece there and working")
    return 0


if __name__ == "__main__":
    sys.exit(main())
