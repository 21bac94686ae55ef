#!/usr/bin/python3
"""Draws a zulsim timeline (Chrome trace events) as a PNG, one row per track.

Usage: scripts/render-timeline.py TIMELINE.json OUT.png
Needs Debian's python3-matplotlib. Spans are bars (exchanges and phases
labelled), instants are ticks; a timed-out wait or a failed exchange is red.
"""
import io
import json
import os
import sys

# Outputs are written as the project's every output is (fwvol's rules: a
# regular or new file replaced whole, a device or a FIFO written in place).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "fwvol"))
from fwvollib.common import OutputError, write_output  # noqa: E402

COLOURS = {"pei": "#7f7f7f", "exchange": "#1f77b4", "phase": "#2ca02c", "tpm": "#9467bd",
           "poll": "#ff7f0e", "wait": "#ffbb78", "debug": "#17becf", "fault": "#d62728",
           "timeout": "#d62728"}


def fail(message):
    print(f"render-timeline.py: {message}", file=sys.stderr)
    sys.exit(2)


def main():
    if len(sys.argv) != 3:
        fail("usage: render-timeline.py TIMELINE.json OUT.png")
    source, target = sys.argv[1], sys.argv[2]
    if target == "":
        fail("the output path is empty")
    try:
        with open(source) as file:
            events = json.load(file)["traceEvents"]
    except (OSError, ValueError, KeyError, TypeError) as error:
        fail(f"{source}: not a zulsim timeline ({error})")
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        fail("matplotlib is missing (Debian package python3-matplotlib)")
    tracks = {e["tid"]: e["args"]["name"] for e in events
              if e["ph"] == "M" and e["name"] == "thread_name"}
    order = sorted(tracks)
    row = {tid: len(order) - 1 - i for i, tid in enumerate(order)}
    end = max(e["ts"] + e.get("dur", 0) for e in events if "ts" in e) / 1000.0
    fig, ax = plt.subplots(figsize=(14, 0.55 * len(order) + 1.6))
    for e in events:
        if e["ph"] not in ("X", "i") or e.get("tid") not in row:
            continue
        y = row[e["tid"]]
        start = e["ts"] / 1000.0
        failed = e["name"].endswith(("timed out", "failed"))
        colour = "#d62728" if failed else COLOURS.get(e.get("cat"), "#333333")
        if e["ph"] == "X":
            width = e["dur"] / 1000.0
            height = 0.4 if e.get("cat") == "wait" else 0.7
            ax.broken_barh([(start, max(width, end / 2000.0))], (y - height / 2, height),
                           facecolors=colour, edgecolors="white", linewidth=0.6)
            if e.get("cat") in ("exchange", "phase") and width > end / 40:
                ax.text(start + width / 2, y, e["name"], ha="center", va="center", fontsize=7,
                        color="white", clip_on=True)
        else:
            ax.plot([start, start], [y - 0.35, y + 0.35], color=colour, linewidth=0.8)
    ax.set_yticks([row[t] for t in order], [tracks[t] for t in order])
    ax.set_xlim(0, end * 1.01)
    ax.set_xlabel("virtual time (ms)")
    name = next((e["args"]["name"] for e in events if e["name"] == "process_name"), "")
    ax.set_title(name, fontsize=9)
    ax.grid(axis="x", alpha=0.3)
    fig.tight_layout()
    picture = io.BytesIO()
    fig.savefig(picture, format="png", dpi=110)
    try:
        write_output(target, picture.getvalue())
    except OutputError as error:
        fail(str(error))


if __name__ == "__main__":
    main()
