#!/usr/bin/python3
"""Makes the installed documentation of a command-line tool from its own --help:
man pages (through help2man: one page for the tool, one for each subcommand,
as zulsim-boot(1)) and a bash completion script. Both tools' help is read:
zulsim's (CLI11) and fwvol's (argparse).

    cli_docs.py completion --tool zulsim --exe PATH -o FILE
    cli_docs.py man --tool zulsim --exe PATH --version 1.0 --name TEXT --out-dir DIR

What the tool's --help says is all that is used, so the pages and the
completion say what the tool does at the time it was built."""
import argparse
import gzip
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field


class DocsError(Exception):
    pass


@dataclass
class Option:
    names: list            # e.g. ["-h", "--help"]
    value: str = ""        # "" (a flag), "word", "file", "dir" or "choices"
    choices: list = field(default_factory=list)


@dataclass
class Command:
    path: list             # words after the tool's name, e.g. ["boot"]
    options: list = field(default_factory=list)
    subcommands: list = field(default_factory=list)   # [(name, one-line help)]
    file_positionals: bool = False


def run_help(exe, words):
    result = subprocess.run([exe, *words, "--help"], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, check=False)
    if result.returncode != 0:
        raise DocsError(f"{exe} {' '.join(words)} --help exited {result.returncode}")
    return result.stdout


def sections(text):
    """The help text cut at its headings (a line at column 0 ending in ':'):
    {heading (lower case, without ':'): [lines]}."""
    found, current = {}, None
    for line in text.splitlines():
        if line and not line[0].isspace() and line.endswith(":"):
            current = line[:-1].lower()
            found[current] = []
        elif current is not None:
            found[current].append(line)
    return found


def entries(lines, indent=2):
    """The entries of a help section: [(head, [description lines])]. An entry's
    head is indented by INDENT spaces; its description follows the head after
    two or more spaces, or on deeper-indented lines."""
    result = []
    for line in lines:
        if re.match(rf"^ {{{indent}}}\S", line):
            head, rest = re.match(r"(\S(?:.*?\S)?)(?:\s{2,}(.*))?$", line.strip()).groups()
            result.append((head, [rest] if rest else []))
        elif result and line.strip() and len(line) - len(line.lstrip()) > indent:
            result[-1][1].append(line.strip())
        elif line.strip():
            result.append((None, []))            # an entry at another indent ends this one
    return [(head, description) for head, description in result if head is not None]


def value_kind(metavar):
    """How the value a metavariable names is completed."""
    choice = re.fullmatch(r"\{([^}]*)\}", metavar)
    if choice:
        return "choices", choice.group(1).split(",")
    if metavar in ("FILE", "PATH") or re.search(r"\.[A-Za-z]+$", metavar):
        return "file", []
    if metavar == "DIR":
        return "dir", []
    return "word", []


def parse_option(head, description):
    """An option entry's head, as CLI11 writes it (-h,--help; --tpm
    TEXT:{2.0,1.2}=2.0; --jobs N=1; --fault TEXT ...) or argparse does (-h,
    --help; --pe IMAGE.efi; --type {peim}; --delete GUID [GUID ...])."""
    braces = re.search(r"\{([^}]*)\}", head)
    tokens = [t for t in re.split(r",\s*|\s+", re.sub(r"\{[^}]*\}", "{}", head)) if t]
    names = [t for t in tokens if re.fullmatch(r"--?[A-Za-z0-9][\w-]*", t)]
    values = [t for t in tokens if t not in names]
    option = Option(names=names)
    if not values:
        return option                             # a flag
    if braces:
        option.value, option.choices = "choices", braces.group(1).split(",")
        return option
    option.value, option.choices = value_kind(re.sub(r"[:=].*", "", values[0]))
    if option.value == "word":
        # A text option whose description lists names (a knob registry:
        # "name.part: what it does") completes those names.
        names = [m.group(1) for line in description
                 for m in [re.match(r"([a-z][a-z0-9-]*\.[a-z0-9.-]+): ", line)] if m]
        if names:
            option.value, option.choices = "choices", names
    return option


def command_entries(lines):
    """The subcommands a section lists: [(name, help)]. Its entries, or,
    under a placeholder entry (argparse's {a,b,...} or COMMAND), the entries
    indented below it."""
    top = [(h, d) for h, d in entries(lines) if not re.fullmatch(r"\{[^}]*\}|[A-Z_]+", h)]
    found = top or entries(lines, indent=4)
    return [(head, " ".join(description)) for head, description in found]


def read_command(exe, path):
    """What one --help lists, under headings whatever their exact words
    (CLI11: Options, Subcommands, Positionals; argparse: options or optional
    arguments, positional arguments, or titles of the tool's own such as
    Commands and Arguments)."""
    command = Command(path=path)
    for heading, lines in sections(run_help(exe, path)).items():
        if "option" in heading:
            command.options += [parse_option(head, description)
                                for head, description in entries(lines) if head.startswith("-")]
        elif "command" in heading:
            command.subcommands += command_entries(lines)
        elif "positional" in heading or "argument" in heading:
            for head, _ in entries(lines):
                if re.fullmatch(r"\{[^}]*\}", head):
                    command.subcommands += command_entries(lines)
                elif any(value_kind(word)[0] in ("file", "dir") for word in head.split()):
                    command.file_positionals = True
    if not command.options:
        raise DocsError(f"{exe} {' '.join(path)} --help lists no option")
    return command


def read_tool(exe):
    """The tool's command and its subcommands' (one level)."""
    top = read_command(exe, [])
    return top, [read_command(exe, [name]) for name, _ in top.subcommands]


# --- bash completion -------------------------------------------------------

def quote_words(words):
    return shlex.quote(" ".join(words))


def completion_case(command, indent):
    """The lines of one command's branch: the value an option takes, else its
    options (a word with '-'), subcommands or files."""
    pad = " " * indent
    out = []
    actions = {}                                  # action -> option names, in order
    for option in command.options:
        if not option.value:
            continue
        if option.value == "choices":
            action = f'COMPREPLY=($(compgen -W {quote_words(option.choices)} -- "$cur"))'
        elif option.value in ("file", "dir"):
            flag = "-f" if option.value == "file" else "-d"
            action = f'compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen {flag} -- "$cur"))'
        else:
            action = ":"                          # a value nothing can guess
        actions.setdefault(action, []).extend(option.names)
    if actions:
        out.append(f"{pad}case $prev in")
        for action, names in actions.items():
            out.append(f"{pad}    {'|'.join(names)}) {action}; return ;;")
        out.append(f"{pad}esac")
    options = f'COMPREPLY=($(compgen -W {quote_words([n for o in command.options for n in o.names])} -- "$cur"))'
    if command.subcommands:
        rest = f'COMPREPLY=($(compgen -W {quote_words([n for n, _ in command.subcommands])} -- "$cur"))'
    elif command.file_positionals:
        rest = 'compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- "$cur"))'
    else:
        out.append(f"{pad}{options}")
        return out
    out.append(f"{pad}if [[ $cur == -* ]]; then")
    out.append(f"{pad}    {options}")
    out.append(f"{pad}else")
    out.append(f"{pad}    {rest}")
    out.append(f"{pad}fi")
    return out


def completion_script(tool, top, subs):
    function = "_" + re.sub(r"\W", "_", tool)
    lines = [
        f"# bash completion for {tool}: its subcommands, their options and the values",
        f"# those take, as `{tool} --help` and each subcommand's --help list them",
        "# (made by scripts/cli_docs.py when the tool is built).",
        f"{function}()",
        "{",
        '    local cur=${COMP_WORDS[COMP_CWORD]} prev="" sub="" i',
        '    (( COMP_CWORD > 0 )) && prev=${COMP_WORDS[COMP_CWORD-1]}',
        "    # The subcommand is the first word that is not an option.",
        "    for ((i = 1; i < COMP_CWORD; i++)); do",
        '        if [[ ${COMP_WORDS[i]} != -* ]]; then sub=${COMP_WORDS[i]}; break; fi',
        "    done",
        "    COMPREPLY=()",
        "    case $sub in",
        '        "")',
    ]
    lines += completion_case(top, 12)
    lines.append("            ;;")
    for command in subs:
        lines.append(f"        {command.path[-1]})")
        lines += completion_case(command, 12)
        lines.append("            ;;")
    lines += ["    esac", "}", f"complete -F {function} {tool}", ""]
    return "\n".join(lines)


# --- man pages -----------------------------------------------------------------

def help2man(exe_dir, tool, help_option, version, name, include, output):
    env = dict(os.environ, PATH=exe_dir + os.pathsep + os.environ.get("PATH", ""))
    command = ["help2man", "--no-info", "--no-discard-stderr", f"--version-string={version}",
               f"--help-option={help_option}", f"--name={name}", f"--include={include}",
               "--output", output, tool]
    result = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, check=False)
    if result.returncode != 0:
        raise DocsError(f"help2man for {tool} {help_option}: {result.stdout.strip()}")


def keep_line_breaks(page):
    """CLI11 prints its help as hard lines (a description is one long line,
    examples and lists one to a line), which help2man would fill into one
    paragraph: a break between two text lines keeps them apart (the first
    text line after .TP is the entry's tag and stays as it is)."""
    out, previous_text, tag_next = [], False, False
    for line in page.splitlines():
        if line.startswith((".", "'")):           # a request
            previous_text, tag_next = False, line.startswith(".TP")
        elif tag_next:
            tag_next = False
        else:
            if previous_text:
                out.append(".br")
            previous_text = True
        out.append(line)
    return "\n".join(out) + "\n"


WRAPPER = """#!/usr/bin/python3
import subprocess, sys
r = subprocess.run([{exe!r}] + sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                   text=True)
out = r.stdout
# help2man finds the synopsis after "Usage:", on one line; argparse writes
# "usage:" and wraps it onto indented lines.
if out.startswith(("usage: ", "Usage: ")):
    lines = out.split("\\n")
    while len(lines) > 1 and lines[1][:1] == " " and lines[1].strip():
        lines[0] += " " + lines.pop(1).strip()
    out = "Usage: " + "\\n".join(lines)[len("usage: "):]
sys.stdout.write(out)
sys.exit(r.returncode)
"""


def write_gzip(path, text):
    # -9n: no name, no time stamp: the same page gives the same bytes.
    with open(path, "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=raw, mtime=0) as z:
            z.write(text.encode())


def man_pages(tool, exe, version, name, out_dir):
    exe = os.path.abspath(exe)
    top, subs = read_tool(exe)
    # help2man runs the tool by its plain name, so that its usage lines say
    # "zulsim boot", not a path in the build tree (a wrapper of that name).
    with tempfile.TemporaryDirectory() as work:
        cli11 = not run_help(exe, []).startswith("usage: ")
        with open(os.path.join(work, tool), "w") as f:
            f.write(WRAPPER.format(exe=exe))
        os.chmod(os.path.join(work, tool), 0o755)
        pages = {}
        sub_names = [n for n, _ in top.subcommands]
        see_also = ", ".join(rf"\fB{tool}\-{n}\fR(1)" for n in sub_names)
        include = os.path.join(work, "top.h2m")
        with open(include, "w") as f:
            f.write(f"[SEE ALSO]\n{see_also}\n")
        page = os.path.join(work, f"{tool}.1")
        help2man(work, tool, "--help", version, name, include, page)
        pages[f"{tool}.1"] = open(page).read()
        finish = keep_line_breaks if cli11 else (lambda text: text)
        for sub_name, sub_help in top.subcommands:
            include = os.path.join(work, f"{sub_name}.h2m")
            with open(include, "w") as f:
                f.write(rf"[SEE ALSO]" + "\n" + rf"\fB{tool}\fR(1)" + "\n")
            page = os.path.join(work, f"{tool}-{sub_name}.1")
            brief = sub_help.rstrip(".") or f"the {sub_name} subcommand of {tool}"
            brief = brief[0].lower() + brief[1:]
            help2man(work, tool, f"{sub_name} --help", version, brief, include, page)
            text = open(page).read()
            # The page is the subcommand's: its title and name say so.
            text = re.sub(rf'^\.TH {tool.upper()} ', f'.TH {tool.upper()}-{sub_name.upper()} ',
                          text, count=1, flags=re.M)
            text = re.sub(rf'^{re.escape(tool)} \\- ', rf'{tool}-{sub_name} \\- ', text,
                          count=1, flags=re.M)
            pages[f"{tool}-{sub_name}.1"] = text
    pages = {name: finish(text) for name, text in pages.items()}
    os.makedirs(out_dir, exist_ok=True)
    # Only this build's pages: one of a subcommand that is gone goes too.
    for old in os.listdir(out_dir):
        if old.startswith(f"{tool}.") or old.startswith(f"{tool}-"):
            os.unlink(os.path.join(out_dir, old))
    for page_name, text in pages.items():
        write_gzip(os.path.join(out_dir, page_name + ".gz"), text)


def main(argv=None):
    p = argparse.ArgumentParser(prog="cli_docs.py", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="what", required=True)
    c = sub.add_parser("completion", help="write the bash completion script")
    c.add_argument("--tool", required=True)
    c.add_argument("--exe", required=True)
    c.add_argument("-o", dest="output", required=True)
    m = sub.add_parser("man", help="write the man pages (gzipped) into a directory")
    m.add_argument("--tool", required=True)
    m.add_argument("--exe", required=True)
    m.add_argument("--version", required=True)
    m.add_argument("--name", required=True, help="the NAME line of the tool's page")
    m.add_argument("--out-dir", required=True)
    args = p.parse_args(argv)
    try:
        if args.what == "completion":
            top, subs = read_tool(args.exe)
            text = completion_script(args.tool, top, subs)
            os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
            with open(args.output + ".tmp", "w") as f:
                f.write(text)
            os.replace(args.output + ".tmp", args.output)
        else:
            if shutil.which("help2man") is None:
                raise DocsError("help2man is not installed (bash scripts/install-deps.sh)")
            man_pages(args.tool, args.exe, args.version, args.name, args.out_dir)
    except (DocsError, OSError) as e:
        print(f"cli_docs.py {args.what}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
