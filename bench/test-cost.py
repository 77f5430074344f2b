#!/usr/bin/env python3
"""What each ctest test costs: its wall time and the CPU time (user and
system) of its process and every descendant it waited for, with the tests
run JOBS at a time as ctest would run them. Several build trees run side by
side, as scripts/test.sh runs the normal and the sanitizer build.

  bench/test-cost.py [--jobs N] [--top N] [--regex RE] [--csv FILE] BUILD_DIR...

Prints, per build, the tests by CPU and by wall time, the totals, and the
wall time of the whole run. Tests run with the environment scripts/test.sh
gives them (the sanitizer options for a sanitizer build)."""

import argparse
import concurrent.futures
import csv
import json
import os
import re
import subprocess
import sys
import threading
import time


def test_list(build_dir, regex):
    text = subprocess.run(["ctest", "--test-dir", build_dir, "--show-only=json-v1"],
                          check=True, capture_output=True, text=True).stdout
    tests = []
    for test in json.loads(text)["tests"]:
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        if regex and not re.search(regex, test["name"]):
            continue
        tests.append({
            "build": build_dir,
            "name": test["name"],
            "command": test["command"],
            "cwd": props.get("WORKING_DIRECTORY", build_dir),
            "env": props.get("ENVIRONMENT", []),
            "timeout": float(props.get("TIMEOUT", 1500)),
            "cost": float(props.get("COST", 0)),
        })
    return tests


def sanitizer_env(build_dir):
    cache = os.path.join(build_dir, "CMakeCache.txt")
    with open(cache, encoding="utf-8") as f:
        if not re.search(r"^ZKR_SANITIZE:BOOL=ON$", f.read(), re.M):
            return {}
    asan = os.environ.get("ASAN_OPTIONS")
    return {
        "ASAN_OPTIONS": (asan + ":" if asan else "") + "detect_leaks=1:abort_on_error=1",
        "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1",
    }


def run_one(test, extra_env):
    env = dict(os.environ)
    env.update(extra_env)
    for entry in test["env"]:
        key, _, value = entry.partition("=")
        env[key] = value
    start = time.monotonic()
    proc = subprocess.Popen(test["command"], cwd=test["cwd"], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    timer = threading.Timer(test["timeout"], lambda: os.killpg(proc.pid, 9))
    timer.start()
    _, status, usage = os.wait4(proc.pid, 0)
    timer.cancel()
    proc.returncode = os.waitstatus_to_exitcode(status)
    return dict(test, wall=time.monotonic() - start, user=usage.ru_utime,
                sys=usage.ru_stime, rc=proc.returncode)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jobs", type=int, default=max(os.cpu_count() or 1, 8))
    parser.add_argument("--top", type=int, default=15)
    parser.add_argument("--regex")
    parser.add_argument("--csv")
    parser.add_argument("builds", nargs="+")
    args = parser.parse_args()

    pools = []
    start = time.monotonic()
    for build in args.builds:
        tests = sorted(test_list(build, args.regex), key=lambda t: -t["cost"])
        pool = concurrent.futures.ThreadPoolExecutor(args.jobs)
        env = sanitizer_env(build)
        pools.append((build, pool, [pool.submit(run_one, t, env) for t in tests]))
    results = []
    for build, pool, futures in pools:
        for future in futures:
            results.append(future.result())
        pool.shutdown()
        print(f"{build}: done after {time.monotonic() - start:.1f} s")
    whole = time.monotonic() - start

    if args.csv:
        with open(args.csv, "w", encoding="utf-8", newline="") as f:
            out = csv.writer(f)
            out.writerow(["build", "name", "wall", "user", "sys", "rc"])
            for r in results:
                out.writerow([r["build"], r["name"], f"{r['wall']:.2f}", f"{r['user']:.2f}",
                              f"{r['sys']:.2f}", r["rc"]])
    for build in args.builds:
        mine = [r for r in results if r["build"] == build]
        cpu = sum(r["user"] + r["sys"] for r in mine)
        print(f"\n{build}: {len(mine)} tests, CPU {cpu:.1f} s "
              f"(user {sum(r['user'] for r in mine):.1f}, sys {sum(r['sys'] for r in mine):.1f}), "
              f"wall of all tests {sum(r['wall'] for r in mine):.1f} s")
        for title, key in (("CPU", lambda r: r["user"] + r["sys"]), ("wall", lambda r: r["wall"])):
            print(f"  by {title}:")
            for r in sorted(mine, key=key, reverse=True)[:args.top]:
                print(f"  {r['wall']:7.1f} wall {r['user']:7.1f} user {r['sys']:6.1f} sys"
                      f"  {r['name']}{'' if r['rc'] == 0 else '  FAILED ' + str(r['rc'])}")
    failed = [r for r in results if r["rc"] != 0]
    for r in failed:
        print(f"FAILED: {r['build']} {r['name']} ({r['rc']})")
    print(f"\nwhole run: {whole:.1f} s of wall")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
