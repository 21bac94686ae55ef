#!/usr/bin/python3
"""Runs a command as a CTest test does and judges its exit status and its output.

Usage: expect_run.py --status N [--output REGEX ...] [--stderr-too] -- COMMAND [ARGS...]

Passes (exit 0) only when COMMAND exits with status N and its standard output
matches every REGEX (Python syntax, searched with DOTALL and MULTILINE; with
--stderr-too its standard error is searched as well). The command's output is
echoed, then one line saying what did not hold.
"""
import argparse
import re
import subprocess
import sys


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--status", type=int, required=True, help="the exit status expected")
    parser.add_argument("--output", action="append", default=[], metavar="REGEX",
                        help="a pattern the output must match (repeatable)")
    parser.add_argument("--stderr-too", action="store_true",
                        help="search standard error as well as standard output")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    options = parser.parse_args()
    command = options.command[1:] if options.command[:1] == ["--"] else options.command
    if not command:
        parser.error("no command given")
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          errors="replace", check=False)
    sys.stdout.write(done.stdout[-4000:])
    sys.stdout.write(done.stderr[-4000:])
    text = done.stdout + (done.stderr if options.stderr_too else "")
    failures = []
    if done.returncode != options.status:
        failures.append(f"exit status {done.returncode}, expected {options.status}")
    for pattern in options.output:
        if not re.search(pattern, text, re.DOTALL | re.MULTILINE):
            failures.append(f"no match for {pattern!r}")
    for failure in failures:
        print(f"expect_run: {command[0]}: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
