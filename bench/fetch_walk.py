#!/usr/bin/python3
"""A fresh Fetch.Collection.Games of 1,000 entries served in pages of 50,
asked of the daemon over TCP, against curl fetching the same 20 pages (and
the empty 21st) in one process plus one sqlite3 import of the final list.

Prints both times, the ratio (aim: within 3x) and the time the per-page
saves take: each page saves the whole list gathered so far, so the gaps
between the daemon's "Fetching page" log lines, less curl's time per page,
are what those saves cost. Usage: bench/fetch_walk.py [build dir]
(default build). Run it under `flock -x /work/bench.lock`.
"""

import json
import os
import sqlite3
import statistics
import subprocess
import time

from daemon_bench import logged_in_daemon  # noqa: E402  (also puts tests/e2e on the path)

ENTRIES = 1000
PAGE = 50
RUNS = 5


def collection(service):
    games = [{"id": 10_000 + i, "title": f"Game {i}", "classification": "game", "type": "default",
              "created_at": "2026-01-02T03:04:05Z", "min_price": 0} for i in range(ENTRIES)]
    service.api.collections[7] = {"id": 7, "title": "Big", "collection_games": [
        {"collection_id": 7, "game_id": g["id"], "position": i, "game": g,
         "created_at": "2026-01-02T03:04:05Z"} for i, g in enumerate(games)]}
    service.catalogue.page_size = PAGE


def curl_and_import(service, work):
    urls = [service.url("/collections/7/collection-games") + f"?page={p}" for p in range(1, ENTRIES // PAGE + 2)]
    out = os.path.join(work, "pages")
    os.makedirs(out, exist_ok=True)
    args = ["curl", "-s", "-H", "Authorization: test-key"]
    for i, u in enumerate(urls):
        args += [u, "-o", os.path.join(out, f"{i}.json")]
    t = time.perf_counter()
    subprocess.run(args, check=True)
    fetched = time.perf_counter() - t
    entries = []
    for i in range(len(urls)):
        with open(os.path.join(out, f"{i}.json")) as f:
            entries += json.load(f)["collection_games"]
    db = os.path.join(work, f"import-{time.monotonic_ns()}.sqlite")
    conn = sqlite3.connect(db)
    conn.execute("CREATE TABLE games (id INTEGER PRIMARY KEY, title TEXT, classification TEXT)")
    conn.execute("CREATE TABLE collection_games (collection_id INTEGER, game_id INTEGER, position INTEGER,"
                 " PRIMARY KEY (collection_id, game_id))")
    conn.executemany("INSERT OR REPLACE INTO games VALUES (?, ?, ?)",
                     [(e["game"]["id"], e["game"]["title"], e["game"]["classification"]) for e in entries])
    conn.executemany("INSERT OR REPLACE INTO collection_games VALUES (?, ?, ?)",
                     [(7, e["game_id"], e["position"]) for e in entries])
    conn.commit()
    conn.close()
    return time.perf_counter() - t, fetched / len(urls)


def main():
    with logged_in_daemon("fetch-walk-", 300, prepare=collection) as b:
        service, d, c, work = b.service, b.daemon, b.client, b.work
        ours, theirs, per_page, saves = [], [], [], []
        for _ in range(RUNS):
            c.notifications.clear()
            stamps = []
            t = time.perf_counter()
            rid = c.start_call("Fetch.Collection.Games", {"profileId": 1, "collectionId": 7, "limit": 50,
                                                          "fresh": True})
            while True:
                msg = c.recv()
                if msg.get("method") == "Log" and msg["params"]["message"].startswith("Fetching page"):
                    stamps.append(time.perf_counter())
                elif msg.get("id") == rid:
                    break
            ours.append(time.perf_counter() - t)
            total, page_time = curl_and_import(service, work)
            theirs.append(total)
            per_page.append(page_time)
            gaps = [b - a for a, b in zip(stamps, stamps[1:])]
            saves.append(sum(max(0.0, g - page_time) for g in gaps))
        a, b = statistics.median(ours), statistics.median(theirs)
        print(f"{ENTRIES} entries in pages of {PAGE}; median of {RUNS} runs")
        print(f"daemon walk {a * 1000:8.1f} ms   curl + sqlite3 import {b * 1000:8.1f} ms   ratio {a / b:5.2f}x "
              f"({'within' if a <= 3 * b else 'OUTSIDE'} 3x)")
        print(f"per-page saves {statistics.median(saves) * 1000:8.1f} ms in all "
              f"(curl: {statistics.median(per_page) * 1000:.2f} ms per page)")
        c.close()



if __name__ == "__main__":
    main()
