"""push of a build pair to the loopback fake service (its sessions count
the bytes and drop them) against `diff` of the same pair into local files
and `curl -T` of both outputs to the same service. Prints times, peak RSS
and ratios; asserts nothing. Run by push_diff.sh.

    push_diff.py CLI OLD NEW WORK
"""

import importlib.util
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE = os.path.join(HERE, "..", "tests", "e2e", "fake_service.py")


def measure(name, args, work, env=None):
    """Runs args under /usr/bin/time; returns (seconds, peak RSS KiB)."""
    out = os.path.join(work, "time")
    p = subprocess.run(["/usr/bin/time", "-f", "%e %M", "-o", out, *args], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if p.returncode != 0:
        sys.exit(f"{name} failed: {p.stderr[-2000:]}")
    secs, rss = open(out).read().split()
    return float(secs), int(rss)


def start_service(work):
    """The fake service of the e2e tests, started on loopback."""
    spec = importlib.util.spec_from_file_location("fake_service_fixture", FAKE)
    fixture = importlib.util.module_from_spec(spec)
    sys.path.insert(0, os.path.dirname(FAKE))
    spec.loader.exec_module(fixture)
    # Replies leave in one segment, so the fake's own latency stays out of
    # the figures.
    fixture.server._Handler.disable_nagle_algorithm = True
    service = fixture.new_service(os.path.join(work, "service"))
    return service.start()


def main(cli, old, new, work):
    service = start_service(work)
    try:
        sig = os.path.join(work, "old.sig")
        subprocess.run([cli, "sign", old, sig], check=True, stdout=subprocess.DEVNULL)
        api = service.api
        api.add_game(title="bench/game", user_id=1)
        up = api.add_upload(1)
        parent = api.add_build(up["id"])
        f = api.add_build_file(parent["id"], type="signature")
        service.put_download(f"/quarn/builds/{parent['id']}/files/{f['id']}/download", open(sig, "rb").read())
        api.add_channel("bench/game", "beta", head=parent["id"], upload_id=up["id"])
        service.publish.discard = True
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work, "VESTORIA_API_KEY": "test-key"}

        patch = os.path.join(work, "patch.pwr")
        rounds = []
        for _ in range(int(os.environ.get("ROUNDS", "3"))):
            d = measure("diff", [cli, "--compression", "brotli", "--quality", "1", "diff", sig, new, patch], work)
            c1 = measure("curl", ["curl", "-s", "-o", "/dev/null", "-T", patch, service.url("/sink")], work)
            c2 = measure("curl", ["curl", "-s", "-o", "/dev/null", "-T", patch + ".sig", service.url("/sink")], work)
            p = measure("push", [cli, "--address", service.url("/"), "push", new, "bench/game:beta", "--force-yes"],
                        work, env=env)
            rounds.append((d, c1[0] + c2[0], p))
        # What a push costs whatever its size: about ten API requests, each
        # waiting its turn at the request limiter (8 per second, empty when
        # the process starts), a reply of this fake taking a few ms.
        tiny = os.path.join(work, "tiny")
        os.makedirs(tiny, exist_ok=True)
        open(os.path.join(tiny, "a"), "w").write("a")
        fixed = min(measure("push", [cli, "--address", service.url("/"), "push", tiny, "bench/game:beta",
                                     "--force-yes"], work, env=env)[0] for _ in range(3))
        best_diff = min(r[0][0] for r in rounds)
        best_curl = min(r[1] for r in rounds)
        best_push = min(r[2][0] for r in rounds)
        diff_rss = max(r[0][1] for r in rounds)
        push_rss = max(r[2][1] for r in rounds)
        size = os.path.getsize(patch)
        print(f"patch {size / 2**20:.1f} MiB, signature {os.path.getsize(patch + '.sig') / 2**20:.1f} MiB")
        print(f"diff {best_diff:.2f} s, diff + curl -T {best_diff + best_curl:.2f} s, push {best_push:.2f} s")
        print(f"push/diff {best_push / best_diff:.3f} (target <= 1.1), "
              f"push/(diff + curl) {best_push / (best_diff + best_curl):.3f}")
        print(f"push of a 1-byte build {fixed:.2f} s; (push - that)/diff {(best_push - fixed) / best_diff:.3f}")
        print(f"peak RSS: diff {diff_rss / 1024:.0f} MiB, push {push_rss / 1024:.0f} MiB, "
              f"push - diff {(push_rss - diff_rss) / 1024:.0f} MiB (target <= 96)")
    finally:
        service.stop()


if __name__ == "__main__":
    main(*sys.argv[1:5])
