#!/usr/bin/env python3
"""The built-in executor's two costs on its hot road (build/agentrunner-bench):
  - estimate_tokens over a history of about 60,000 estimated tokens with 40
    tool results, which the loop runs before every model request; anchor:
    the request it precedes, the wire's request built from the same history
    and its body written as JSON (paid by every request anyway);
  - the redaction of one 64 KiB event with a key of 40 characters; anchor:
    that event written as the executor's output line (ASCII escapes).
    bench/agent_runner.py [BUILD_DIR] [ROUNDS]
Goal: each well under a millisecond."""
import json
import os
import subprocess
import sys
from benchprogram import bench_program

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
rounds = sys.argv[2] if len(sys.argv) > 2 else "300"
out = subprocess.run([bench_program(build, "agentrunner-bench"), rounds], check=True,
                     capture_output=True, text=True).stdout
r = json.loads(out)
print("history: %d messages, %d estimated tokens" % (r["history_messages"], r["history_estimated_tokens"]))
print("estimate_tokens:            median %8.1f us   p95 %8.1f us" % (r["estimate_tokens_median_us"],
                                                                      r["estimate_tokens_p95_us"]))
print("  anchor, request body:     median %8.1f us" % r["anchor_request_body_median_us"])
print("event: %d bytes, key of %d characters" % (r["event_bytes"], r["key_chars"]))
print("redact event:               median %8.1f us   p95 %8.1f us" % (r["redact_event_median_us"],
                                                                      r["redact_event_p95_us"]))
print("  anchor, redact and write: median %8.1f us" % r["anchor_redact_and_write_line_median_us"])
