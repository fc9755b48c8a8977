#!/usr/bin/python3
"""One page of Fetch.Caves and of Fetch.ProfileOwnedKeys (limit 50, title
order, a search) over 10,000 rows, asked of the daemon over TCP, against the
same SELECT run through Python's sqlite3 on the database file.

Prints the median time per page of each and the ratio; the aim is within 2x
plus 1 ms per page. Usage: bench/fetch_pages.py [build dir] (default build).
Run it under `flock -x /work/bench.lock` on a shared machine.
"""

import base64
import os
import sqlite3
import statistics
import time

from daemon_bench import logged_in_daemon  # noqa: E402  (also puts tests/e2e on the path)

ROWS = 10_000
PAGES = 100
SEARCH = "e"

CAVES_SQL = ("SELECT caves.* FROM caves INNER JOIN games ON games.id = caves.game_id "
             "WHERE games.title LIKE ? ORDER BY games.title ASC LIMIT 51 OFFSET ?")
KEYS_SQL = ("SELECT download_keys.* FROM download_keys INNER JOIN games ON games.id = download_keys.game_id "
            "WHERE (download_keys.owner_id = ?) AND (games.title LIKE ?) ORDER BY games.title ASC LIMIT 51 OFFSET ?")
WORDS = ["Amber", "Basil", "Cedar", "Delta", "Ember", "Fjord", "Grove", "Haven", "Indigo", "Juniper"]


def fill(db):
    conn = sqlite3.connect(db)
    games = [(i, f"{WORDS[i % 10]} {WORDS[(i // 10) % 10]} {i}", "game") for i in range(1, ROWS + 1)]
    conn.executemany("INSERT INTO games (id, title, classification) VALUES (?, ?, ?)", games)
    conn.execute("INSERT INTO install_locations (id, path) VALUES ('L', '/tmp')")
    conn.executemany("INSERT INTO caves (id, game_id, installed_at, install_location_id, install_folder_name) "
                     "VALUES (?, ?, '2026-01-01T00:00:00Z', 'L', ?)",
                     [(f"cave-{i}", i, f"f{i}") for i in range(1, ROWS + 1)])
    conn.executemany("INSERT INTO download_keys (id, game_id, created_at, owner_id) "
                     "VALUES (?, ?, '2026-01-01T00:00:00Z', 1)", [(i, i) for i in range(1, ROWS + 1)])
    conn.commit()
    conn.close()


def median_ms(fn, offsets):
    times = []
    for off in offsets:
        t = time.perf_counter()
        fn(off)
        times.append((time.perf_counter() - t) * 1000)
    return statistics.median(times)


def main():
    with logged_in_daemon("fetch-pages-", 120) as b:
        service, d, c, work = b.service, b.daemon, b.client, b.work
        db = os.path.join(work, "daemon", "db.sqlite")
        fill(db)
        offsets = [(i * 97) % (ROWS // 2) for i in range(PAGES)]

        def cursor(off):
            return base64.b64encode(f'{{"offset":{off}}}'.encode()).decode()

        direct = sqlite3.connect(db)
        like = f"%{SEARCH}%"
        cases = [
            ("Fetch.Caves", lambda off: c.call("Fetch.Caves", {"limit": 50, "sortBy": "title", "search": SEARCH,
                                                              "cursor": cursor(off)}),
             lambda off: direct.execute(CAVES_SQL, (like, off)).fetchall()),
            ("Fetch.ProfileOwnedKeys",
             lambda off: c.call("Fetch.ProfileOwnedKeys", {"profileId": 1, "limit": 50, "sortBy": "title",
                                                           "search": SEARCH, "cursor": cursor(off)}),
             lambda off: direct.execute(KEYS_SQL, (1, like, off)).fetchall()),
        ]
        print(f"{ROWS} rows, limit 50, title order, search {SEARCH!r}; median of {PAGES} pages")
        for name, ours, theirs in cases:
            ours(0), theirs(0)  # warm both
            a = median_ms(ours, offsets)
            b = median_ms(theirs, offsets)
            verdict = "within" if a <= 2 * b + 1 else "OUTSIDE"
            print(f"{name:24s} daemon {a:7.2f} ms  sqlite3 {b:7.2f} ms  ratio {a / b:5.2f}x  "
                  f"({verdict} 2x + 1 ms)")
        c.close()



if __name__ == "__main__":
    main()
