#!/usr/bin/python3
"""The longest functions of each folder, in lines from first to last.

    scripts/function-lengths.py [--top N] [FOLDER ...]

C and C++ (.c, .cpp, .h) are measured by Universal Ctags (Debian package
universal-ctags), which reads modern C++ (nested namespace names, digit
separators, lambdas); a lambda counts in the function that holds it. Python
is measured by its own ast. FOLDERs default to every top-level folder of the
repository that holds sources. One line per function, the longest first in
each folder:  FOLDER  LINES  FILE:LINE  NAME. Exit 2 with one line when
ctags is missing or a folder does not exist.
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
ANONYMOUS = re.compile(r"__anon[0-9a-f]+")


def fail(message):
    print(f"function-lengths.py: {message}", file=sys.stderr)
    sys.exit(2)


def c_functions(path):
    done = subprocess.run(
        ["ctags", "-x", "--language-force=C++", "--kinds-C++=f", "--fields=+e",
         "--_xformat=%{line}\t%{end}\t%{scope}\t%{name}", "-o", "-", path],
        capture_output=True, text=True, check=False)
    for line in done.stdout.splitlines():
        first, last, scope, name = line.split("\t")
        if name.startswith("__anon") or not last.isdigit():
            continue  # a lambda: part of the function that holds it
        scope = ANONYMOUS.sub("(anonymous)", scope)
        yield int(last) - int(first) + 1, int(first), f"{scope}::{name}" if scope else name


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
                    "(C and C++ by Universal Ctags, Python by its ast).")
    parser.add_argument("--top", type=int, default=1, metavar="N",
                        help="functions shown per folder (default 1)")
    parser.add_argument("folders", nargs="*", metavar="FOLDER",
                        help="folders to measure (default: the repository's top-level folders)")
    options = parser.parse_args()
    if options.top < 1:
        fail("--top must be 1 or more")
    if shutil.which("ctags") is None:
        fail("ctags is missing (Debian package universal-ctags)")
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
