#!/usr/bin/env python3
"""Runs clang-tidy over the project's own sources, keeping what passed.

  tidy-cached.py BUILD_DIR CACHE_DIR JOBS CLANG_TIDY

The sources are those of compile_commands.json under cmd/, internal/, pkg/
and tools/, tests and benchmarks left out. A file that passed is recorded in
CACHE_DIR under a hash of clang-tidy's version, the .clang-tidy file and the
file as the preprocessor sees it (with every header it includes), so that it
is checked again only when one of them changed. Prints the findings of the
files that fail and exits 1 when there is one.
"""
import concurrent.futures
import hashlib
import json
import os
import shlex
import subprocess
import sys

DIRS = ("cmd/", "internal/", "pkg/", "tools/")


def sources(build, root):
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    seen = {}
    for e in entries:
        path = os.path.relpath(os.path.join(e["directory"], e["file"]), root)
        name = os.path.basename(path)
        if not path.startswith(DIRS) or name.endswith(("_test.cpp", "_bench.cpp", "_fuzz.cpp")):
            continue
        if "/fuzz/" in path or "/testing/" in path:
            continue
        seen.setdefault(path, e)
    return seen


def preprocessed(entry):
    args = entry.get("arguments") or shlex.split(entry["command"])
    if os.path.basename(args[0]) == "ccache":
        args = args[1:]
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-c", "-MD", "-MMD"):
            continue
        out.append(a)
    r = subprocess.run(out + ["-E", "-P"], cwd=entry["directory"], capture_output=True)
    if r.returncode != 0:
        return None
    return r.stdout


def main():
    build, cache, jobs, tidy = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    root = os.getcwd()
    os.makedirs(cache, exist_ok=True)
    version = subprocess.run([tidy, "--version"], capture_output=True).stdout
    with open(".clang-tidy", "rb") as f:
        config = f.read()
    files = sources(build, root)

    def check(item):
        path, entry = item
        text = preprocessed(entry)
        key = None
        if text is not None:
            h = hashlib.sha256()
            for part in (version, config, path.encode(), text):
                h.update(hashlib.sha256(part).digest())
            key = os.path.join(cache, h.hexdigest())
            if os.path.exists(key):
                return path, True, "", True
        r = subprocess.run([tidy, "-p", build, "--quiet", path], capture_output=True, text=True)
        ok = r.returncode == 0
        if ok and key:
            open(key, "w").close()
        return path, ok, r.stdout + r.stderr, False

    failed = hits = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for path, ok, output, hit in pool.map(check, sorted(files.items())):
            hits += hit
            if not ok:
                failed += 1
                print(f"--- {path}")
                print(output.strip())
    print(f"clang-tidy: {len(files)} files, {hits} unchanged since they passed, "
          f"{failed} with findings")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
