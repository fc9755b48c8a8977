"""fetch of a zip from the loopback fake service against `curl -o` of the
same file then `unzip -q`. Prints times, peak RSS and the ratio; asserts
nothing. Run by fetch_zip.sh.

    fetch_zip.py CLI ZIP WORK
"""

import os
import shutil
import sys

from push_diff import measure, start_service


def main(cli, archive, work):
    service = start_service(work)
    try:
        api = service.api
        up = api.add_upload(1)
        build = api.add_build(up["id"])
        f = api.add_build_file(build["id"], type="archive", size=os.path.getsize(archive))
        storage = service.put_download(f"/quarn/builds/{build['id']}/files/{f['id']}/download",
                                       open(archive, "rb").read())
        api.add_channel("bench/game", "linux", head=build["id"], upload_id=up["id"])
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work, "VESTORIA_API_KEY": "test-key"}
        best_fetch, best_tools, fetch_rss, unzip_rss = 1e30, 1e30, 0, 0
        for _ in range(int(os.environ.get("ROUNDS", "3"))):
            out = os.path.join(work, "out")
            shutil.rmtree(out, ignore_errors=True)
            t, rss = measure("fetch", [cli, "--address", service.url("/"), "fetch", "bench/game:linux", out], work,
                             env=env)
            best_fetch, fetch_rss = min(best_fetch, t), max(fetch_rss, rss)
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            got = os.path.join(work, "got.zip")
            c, _ = measure("curl", ["curl", "-s", "-o", got, service.url(storage)], work)
            u, rss = measure("unzip", ["unzip", "-q", "-o", got, "-d", out], work)
            best_tools, unzip_rss = min(best_tools, c + u), max(unzip_rss, rss)
            os.remove(got)
        print(f"fetch {best_fetch:.2f} s, curl -o + unzip -q {best_tools:.2f} s, "
              f"ratio {best_fetch / best_tools:.3f} (target <= 1.2)")
        print(f"peak RSS: fetch {fetch_rss / 1024:.0f} MiB, unzip {unzip_rss / 1024:.0f} MiB")
    finally:
        service.stop()


if __name__ == "__main__":
    main(*sys.argv[1:4])
