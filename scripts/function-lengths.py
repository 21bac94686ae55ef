#!/usr/bin/python3
"""The longest functions of each folder, in lines from first to last.

    scripts/function-lengths.py [--top N] [FOLDER ...]

C and C++ (.c, .cpp, .h) are measured by pmccabe (Debian package pmccabe),
which reads a C++14 digit separator (1'000) as the start of a character
literal: they are taken out first, the lines staying where they are. Python
is measured by its own ast. FOLDERs default to every top-level folder of the
repository that holds sources. One line per function, the longest first in
each folder:  FOLDER  LINES  FILE:LINE  NAME. Exit 2 with one line when
pmccabe is missing or a folder does not exist.
"""
import argparse
import ast
import os
import re
import shutil
import subprocess
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
C_SUFFIXES = (".c", ".cpp", ".h")
DIGIT_SEPARATOR = re.compile(r"(?<=[0-9A-Fa-f])'(?=[0-9A-Fa-f])")


def fail(message):
    print(f"function-lengths.py: {message}", file=sys.stderr)
    sys.exit(2)


def c_functions(path):
    with open(path, encoding="utf-8", errors="replace") as file:
        text = DIGIT_SEPARATOR.sub("", file.read())
    done = subprocess.run(["pmccabe"], input=text, capture_output=True, text=True, check=False)
    for line in done.stdout.splitlines():
        fields = line.split("\t")
        if len(fields) < 6:
            continue
        # modified and traditional complexity, statements, first line, lines, "stdin(N): name"
        name = fields[5].split(": ", 1)[-1]
        yield int(fields[4]), int(fields[3]), name


def python_functions(path):
    with open(path, encoding="utf-8") as file:
        try:
            tree = ast.parse(file.read(), path)
        except SyntaxError:
            return
    for node in ast.walk(tree):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            yield node.end_lineno - node.lineno + 1, node.lineno, node.name


def sources(folder):
    for top, dirs, files in os.walk(folder):
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d != "__pycache__")
        for name in sorted(files):
            if name.endswith(C_SUFFIXES + (".py",)):
                yield os.path.join(top, name)


def main():
    parser = argparse.ArgumentParser(
        prog="function-lengths.py",
        description="The longest functions of each folder, in lines from first to last "
                    "(C and C++ by pmccabe, Python by its ast).")
    parser.add_argument("--top", type=int, default=1, metavar="N",
                        help="functions shown per folder (default 1)")
    parser.add_argument("folders", nargs="*", metavar="FOLDER",
                        help="folders to measure (default: the repository's top-level folders)")
    options = parser.parse_args()
    if options.top < 1:
        fail("--top must be 1 or more")
    if shutil.which("pmccabe") is None:
        fail("pmccabe is missing (Debian package pmccabe)")
    if not options.folders:
        os.chdir(ROOT)
    folders = options.folders or sorted(
        name for name in os.listdir(ROOT)
        if os.path.isdir(os.path.join(ROOT, name)) and not name.startswith(".")
        and name != "build")
    for folder in folders:
        if not os.path.isdir(folder):
            fail(f"{folder}: no such folder")
        found = []
        for path in sources(folder):
            measure = python_functions if path.endswith(".py") else c_functions
            found.extend((lines, path, first, name) for lines, first, name in measure(path))
        found.sort(key=lambda entry: (-entry[0], entry[1], entry[2]))
        for lines, path, first, name in found[:options.top]:
            print(f"{folder}  {lines}  {path}:{first}  {name}")


if __name__ == "__main__":
    main()
