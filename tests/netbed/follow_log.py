#!/usr/bin/env python3
"""Follows the sandbox's request log (which keeps the last 1000 requests) into a file, one
"host path" line per request, until a stop file appears, so a long run is counted whole.

    follow_log.py CONTROL_PORT OUT STOP"""
import json
import os
import sys
import urllib.request

port, out, stop = sys.argv[1], sys.argv[2], sys.argv[3]
after = 0
with open(out, "a") as f:
    while True:
        done = os.path.exists(stop)
        url = "http://127.0.0.1:%s/control/log?after=%d&limit=1000&wait=%d" % (
            port, after, 0 if done else 500)
        entries = json.load(urllib.request.urlopen(url, timeout=30)).get("entries", [])
        for e in entries:
            after = max(after, e.get("id", 0))
            f.write("%s %s\n" % (e.get("host"), e.get("path")))
        f.flush()
        if done and not entries:
            break
