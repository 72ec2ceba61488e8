#!/usr/bin/env python3
"""Launch-to-first-paint and page->host->page round trips of the real shell.

Runs build/tests/shell_probe (the real window and bridge with a timing page) under the current
DISPLAY (use tests/with-session or xvfb-run) a few times and prints the medians. Not a test:
timings on shared machines are noisy; the target is a round trip under 1 ms median.
"""
import os, statistics, subprocess, sys, tempfile, time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build")
probe = os.path.join(build, "tests", "shell_probe")
page = os.path.join(root, "bench", "shell", "roundtrip.html")

launch, version, command, poll = [], [], [], []
for _ in range(5):
    with tempfile.TemporaryDirectory() as data:
        env = dict(os.environ, XDG_DATA_HOME=data)
        t0 = time.monotonic()
        p = subprocess.Popen([probe, page], stdout=subprocess.PIPE, text=True, env=env)
        for line in p.stdout:
            if line.startswith("TITLE PAINTED"):
                launch.append((time.monotonic() - t0) * 1000)
            if line.startswith("TITLE RESULT "):
                v, c, q = (float(x) for x in line.split(" ", 2)[2].strip().split("_"))
                version.append(v); command.append(c); poll.append(q)
                break
        p.kill(); p.wait()

print(f"launch to first paint: median {statistics.median(launch):.0f} ms over {len(launch)} launches")
print(f"round trip, shell operation app|version: median {statistics.median(version):.3f} ms")
print(f"round trip, command db_count_unsynced:   median {statistics.median(command):.3f} ms")
print(f"round trip, command poll_input:          median {statistics.median(poll):.3f} ms")
