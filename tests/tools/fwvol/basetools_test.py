"""Whether the reference BaseTools are there to judge the volume tool: exit
77 (CTest shows the test as skipped, with the reason in its output) when
they are not, so that a run without them says so; when they are, each one
starts."""
import os
import sys

from judges import BASETOOL_NAMES, BASETOOLS, BASETOOLS_SKIP, run

if BASETOOLS_SKIP:
    sys.exit(77)
for name in BASETOOL_NAMES:
    done = run([os.path.join(BASETOOLS, name), "--version"], text=True)
    if done.returncode != 0 or not (done.stdout + done.stderr).strip():
        sys.exit(f"{name} in {BASETOOLS} does not run: {done.stderr.strip()}")
print(f"the reference BaseTools in {BASETOOLS} run: {', '.join(BASETOOL_NAMES)}")
