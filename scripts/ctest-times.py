#!/usr/bin/env python3
# Runs every CTest test of a build folder once, several at a time, and writes each one's wall,
# user and system seconds (children included), most CPU first: where a CTest run's time goes.
# Usage: scripts/ctest-times.py <build dir> <jobs> <out.tsv> [regex]
import json, os, re, subprocess, sys, time, resource
from concurrent.futures import ThreadPoolExecutor
build, jobs, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
pat = re.compile(sys.argv[4]) if len(sys.argv) > 4 else None
info = json.loads(subprocess.check_output(["ctest", "--test-dir", build, "--show-only=json-v1"]))
tests = []
for t in info["tests"]:
    if pat and not pat.search(t["name"]): continue
    props = {p["name"]: p["value"] for p in t.get("properties", [])}
    env = dict(os.environ)
    for kv in props.get("ENVIRONMENT", []):
        k, _, v = kv.partition("="); env[k] = v
    tests.append((t["name"], t["command"], props.get("WORKING_DIRECTORY", build), env))
def run(t):
    name, cmd, cwd, env = t
    t0 = time.time()
    p = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, ru = os.wait4(p.pid, 0)
    return name, time.time() - t0, ru.ru_utime, ru.ru_stime, os.waitstatus_to_exitcode(status)
t0 = time.time()
with ThreadPoolExecutor(jobs) as ex:
    res = list(ex.map(run, tests))
wall = time.time() - t0
res.sort(key=lambda r: -(r[2] + r[3]))
with open(out, "w") as f:
    for r in res: f.write("%s\t%.2f\t%.2f\t%.2f\t%d\n" % r)
print("tests %d wall %.1f s; sum of test wall %.1f, user %.1f, sys %.1f; failed %d" % (
    len(res), wall, sum(r[1] for r in res), sum(r[2] for r in res), sum(r[3] for r in res),
    sum(1 for r in res if r[4] != 0)))
