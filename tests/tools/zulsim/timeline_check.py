#!/usr/bin/python3
"""Checks zulsim's timeline as Chrome trace events, against its boot report.

Usage: timeline_check.py ZULSIM [boot options...]
Runs `zulsim boot --json --timeline FILE` with the options and checks: every
event is a well-formed trace event (phases M, X, i, C with the fields each
needs), the tracks are named, the busy-wait spans add up to the report's
busy-wait time, and with --expect-timeout a timed-out wait is marked.
"""
import json
import subprocess
import sys
import tempfile

REQUIRED = {"M": ("name", "pid", "args"), "X": ("name", "ts", "dur", "pid", "tid"),
            "i": ("name", "ts", "pid", "tid", "s"), "C": ("name", "ts", "pid", "args")}


def main():
    zulsim, args = sys.argv[1], sys.argv[2:]
    expect_timeout = "--expect-timeout" in args
    args = [a for a in args if a != "--expect-timeout"]
    with tempfile.NamedTemporaryFile(suffix=".json") as timeline:
        out = subprocess.run([zulsim, "boot", "--json", "--timeline", timeline.name] + args,
                             capture_output=True, text=True, check=False)
        assert out.returncode in (0, 1), out.stderr
        report = json.loads(out.stdout)
        trace = json.load(open(timeline.name))
    events = trace["traceEvents"]
    for event in events:
        phase = event.get("ph")
        assert phase in REQUIRED, event
        for field in REQUIRED[phase]:
            assert field in event, (field, event)
        if phase in ("X", "i", "C"):
            assert isinstance(event["ts"], (int, float)) and event["ts"] >= 0, event
        if phase == "X":
            assert event["dur"] >= 0, event
        if phase == "C":
            assert all(isinstance(v, (int, float)) for v in event["args"].values()), event
        if "args" in event:
            assert isinstance(event["args"], dict), event
    tracks = {e["args"]["name"] for e in events if e["ph"] == "M" and e["name"] == "thread_name"}
    for track in ("PEI events", "module debug messages", "TPM exchanges", "transport phases",
                  "TPM commands (executing)", "busy-waits", "faults and time-outs"):
        assert track in tracks, track
    assert any(e["ph"] == "M" and e["name"] == "process_name" for e in events)
    waits = sum(e["dur"] for e in events if e.get("cat") == "wait")
    assert abs(waits - report["stall_us"]) <= 1e-6 * max(1.0, report["stall_us"]), (waits, report["stall_us"])
    exchanges = [e for e in events if e.get("cat") == "exchange"]
    assert exchanges and all("module sent" in e["args"] for e in exchanges), exchanges
    if "--trace" in args:
        assert any(e["ph"] == "C" for e in events)
    if expect_timeout:
        assert any(e.get("cat") == "poll" and e["name"].endswith(" - timed out") for e in events)
        assert any(e.get("cat") == "timeout" for e in events)
    print("timeline: %d events, busy-wait spans %.3f us = report %.3f us" % (len(events), waits, report["stall_us"]))


if __name__ == "__main__":
    main()
