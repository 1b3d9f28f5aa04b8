#!/usr/bin/env python3
"""Did every JRU telegram and every alarm event reach the shore exactly once?

  shore-once.py SHORE_JSONL STARTS [REQUIRED]
  shore-once.py --last SHORE_JSONL STARTS

SHORE_JSONL: what the shore consumer received (tools/shoresink --file).
STARTS: the service's start times, milliseconds since the epoch, one a line,
in order. Each run numbers its messages from 1; a message belongs to the run
during which it was built (its creation time).
REQUIRED (optional): lines "RUN STREAM N": run RUN (0 for the first) must have
delivered at least 1..N of STREAM ("jru" or "events") without a hole.

For each run and stream the numbers must be 1, 2, 3, ... without a hole.
Repeats are counted and shown, not failed: the shore's durable subscription
is given again, after each restart of the broker, what the broker had not
recorded as taken by it, and such a copy cannot be told from a message the
service sent twice (both carry the same number and creation time). Prints one
line per stream and exits 1 on a hole.
With --last: prints the highest JRU and event numbers of the last run that
reached the shore ("JRU EVENTS").
"""
import collections
import json
import sys


def main():
    last = len(sys.argv) > 1 and sys.argv[1] == "--last"
    if last:
        del sys.argv[1]
    if len(sys.argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    starts = [int(l) for l in open(sys.argv[2]) if l.strip()]
    seen = collections.defaultdict(list)  # (stream, run) -> numbers in arrival order
    with open(sys.argv[1], errors="replace") as f:
        for line in f:
            try:
                m = json.loads(line)
            except ValueError:
                continue
            address = m.get("address", "")
            props = m.get("application_properties", {})
            if address.endswith("/jru-data.v1"):
                stream = "jru"
            elif (address.endswith("/dpx/events.v1")
                  and props.get("dpx-message-type", {}).get("value") == "event"):
                stream = "events"
            else:
                continue
            created = m.get("properties", {}).get("creation_time_ms", 0)
            run = max([i for i, s in enumerate(starts) if s <= created], default=0)
            seen[(stream, run)].append(props["sequence"]["value"])
    if last:
        run = len(starts) - 1
        print(max(seen.get(("jru", run), []), default=0),
              max(seen.get(("events", run), []), default=0))
        return 0
    required = {}
    if len(sys.argv) == 4:
        for line in open(sys.argv[3]):
            if line.strip():
                run, stream, n = line.split()
                required[(stream, int(run))] = max(required.get((stream, int(run)), 0), int(n))
    failed = False
    for stream in ("jru", "events"):
        total = repeats = holes = 0
        short = []
        out_of_order = 0
        for run in range(len(starts)):
            numbers = seen.get((stream, run), [])
            total += len(numbers)
            counts = collections.Counter(numbers)
            repeats += sum(c - 1 for c in counts.values())
            top = max(numbers, default=0)
            holes += sum(1 for n in range(1, top + 1) if n not in counts)
            out_of_order += sum(1 for a, b in zip(numbers, numbers[1:]) if b < a)
            need = required.get((stream, run), 0)
            if need and any(n not in counts for n in range(1, need + 1)):
                short.append(f"run {run + 1} lacks some of 1..{need}")
        line = (f"once {stream}: {total} messages in {len(starts)} runs, {holes} missing, "
                f"{repeats} arrived again, {out_of_order} out of order")
        if short:
            line += "; " + ", ".join(short)
        print(line)
        if holes or short:
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
