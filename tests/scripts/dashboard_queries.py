#!/usr/bin/env python3
"""Runs every panel query of a Grafana dashboard against a real Prometheus.

    dashboard_queries.py DASHBOARD.json PROMETHEUS_URL [--wait SECONDS] [--expect-empty REGEX]

Grafana's variables are given the values a live dashboard has: $__rate_interval
is 1m, $instance matches every instance, ${datasource} is not part of a query.
A query fails when Prometheus does not accept it (it does not parse) or when its
answer holds no series. Queries are retried until all pass or --wait seconds
are over (data that comes later, such as the first counters, gets its time);
then every failing panel is printed with its title and query, and the exit
status is 1 when any failed.
"""
import argparse
import json
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

VARIABLES = {"$__rate_interval": "1m", "${instance}": ".*", "$instance": ".*"}


def queries(dashboard):
    """(row title, panel title, expr) of every target, rows included."""
    row = ""
    out = []

    def visit(panels):
        nonlocal row
        for p in panels:
            if p.get("type") == "row":
                row = p.get("title", "")
                visit(p.get("panels", []))
                continue
            for t in p.get("targets", []):
                out.append((row, p.get("title", ""), t["expr"]))
    visit(dashboard["panels"])
    return out


def expand(expr):
    for name, value in VARIABLES.items():
        expr = expr.replace(name, value)
    return expr


def run(prometheus, expr):
    """None when the query returned data, else why not."""
    url = prometheus.rstrip("/") + "/api/v1/query?" + urllib.parse.urlencode({"query": expr})
    try:
        with urllib.request.urlopen(url, timeout=10) as res:
            body = json.load(res)
    except urllib.error.HTTPError as e:
        try:
            body = json.load(e)
        except ValueError:
            return f"HTTP {e.code}"
    except (urllib.error.URLError, OSError) as e:
        return f"Prometheus not reached: {e}"
    if body.get("status") != "success":
        return f"{body.get('errorType', 'error')}: {body.get('error', '?')}"
    if not body["data"]["result"]:
        return "no data"
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dashboard")
    ap.add_argument("prometheus")
    ap.add_argument("--wait", type=float, default=60)
    args = ap.parse_args()
    with open(args.dashboard, encoding="utf-8") as f:
        dashboard = json.load(f)
    todo = queries(dashboard)
    if not todo:
        print("dashboard: no queries found")
        return 1
    deadline = time.monotonic() + args.wait
    while True:
        failing = []
        for row, title, expr in todo:
            why = run(args.prometheus, expand(expr))
            if why:
                failing.append((row, title, expr, why))
        # A query that does not parse never will: no point in waiting.
        if not failing or time.monotonic() >= deadline or all(
                w != "no data" and not w.startswith("Prometheus not reached") for *_, w in failing):
            break
        time.sleep(2)
    for row, title, expr, why in failing:
        print(f"dashboard: FAILED panel {row!r} / {title!r}: {why}\n    query: {expr}")
    print(f"dashboard: {len(todo) - len(failing)} of {len(todo)} panel queries returned data")
    return 1 if failing else 0


if __name__ == "__main__":
    sys.exit(main())
