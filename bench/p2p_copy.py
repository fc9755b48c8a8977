"""Build copy between two peer nodes over a veth pair, beside the tools a
user would reach for: `tar -cf - | nc` into `nc -l | tar -xf -`, and socat
carrying one tar. Run through bench/p2p_copy.sh (it makes the namespaces).

Each tool copies the same folder (SIZE_MB in total: a thousand small files
and a few large ones, read once beforehand so the page cache is warm) from
namespace n1 to namespace n2, first over the plain veth, then with the
veth limited by tc to 1 Gbit/s (UNTHROTTLED_ONLY=1 skips that round).
Printed per run: seconds, MB/s, CPU seconds and peak RSS of the sending
and the receiving side (from /usr/bin/time), and the ratios to tar over nc.
"""

import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import p2p_lab  # noqa: E402

TIME = ["/usr/bin/time", "-f", "TIME %e %U %S %M"]


def make_tree(root, total):
    os.makedirs(root)
    small = 1000
    for i in range(small):
        d = os.path.join(root, "small", f"d{i % 20}")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"f{i}.dat"), "wb") as f:
            f.write(os.urandom(4096 + (i * 37) % 8192))
    big = 4
    each = (total - small * 8192) // big
    chunk = os.urandom(1 << 20)
    for i in range(big):
        with open(os.path.join(root, f"big{i}.pak"), "wb") as f:
            for _ in range(each >> 20):
                f.write(chunk)
    subprocess.run(["sh", "-c", f"cat $(find {root} -type f) > /dev/null"], check=True)


def tree_bytes(root):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(root) for f in fs)


def parse_time(text):
    for line in text.splitlines():
        if line.startswith("TIME "):
            e, u, s, m = line.split()[1:]
            return float(u) + float(s), int(m)
    return float("nan"), 0


def ns(name, *cmd):
    return ["nsenter", f"--net=/run/netns/{name}", *cmd]


def run_nc(src, dst, port=5001):
    recv = subprocess.Popen(ns("n2", *TIME, "sh", "-c", f"nc -l -p {port} | tar -xf - -C {dst}"),
                            stderr=subprocess.PIPE, text=True)
    time.sleep(0.3)
    start = time.time()
    send = subprocess.run(ns("n1", *TIME, "sh", "-c", f"tar -cf - -C {src} . | nc -q 0 10.77.0.12 {port}"),
                          stderr=subprocess.PIPE, text=True)
    _, rerr = recv.communicate()
    return time.time() - start, parse_time(send.stderr), parse_time(rerr)


def run_socat(src, dst, port=5002):
    recv = subprocess.Popen(ns("n2", *TIME, "sh", "-c", f"socat -u TCP-LISTEN:{port},reuseaddr - | tar -xf - -C {dst}"),
                            stderr=subprocess.PIPE, text=True)
    time.sleep(0.3)
    start = time.time()
    send = subprocess.run(ns("n1", *TIME, "sh", "-c", f"tar -cf - -C {src} . | socat -u - TCP:10.77.0.12:{port}"),
                          stderr=subprocess.PIPE, text=True)
    _, rerr = recv.communicate()
    return time.time() - start, parse_time(send.stderr), parse_time(rerr)


def run_p2p(lab, api, src, dst, tmp, round_no):
    a = lab.node_proc(1, api, tmp, round_no, caves=[f"42:{src}"])
    b = lab.node_proc(2, api, tmp, round_no)
    for n in (a, b):
        n.ok("enable")
    b.wait_peers(1, 30)
    for n in (a, b):
        n.ok("transfers on")
    start = time.time()
    b.ok(f"copy 42 {dst}", timeout=1200)
    took = time.time() - start
    for n in (a, b):
        n.close()
    return took, parse_time("".join(a.p.stderr.readlines())), parse_time("".join(b.p.stderr.readlines()))


def main(argv):
    tmp = argv[1]
    size = int(os.environ.get("SIZE_MB", "2048")) << 20
    lab = p2p_lab.Lab(tmp)
    lab.netns(1)
    lab.netns(2)

    def node_proc(i, api, tmp, round_no, caves=()):
        d = os.path.join(tmp, f"node{i}-{round_no}")
        os.makedirs(d, exist_ok=True)
        args = [p2p_lab.p2pnode_path(), "--api", api, "--db", os.path.join(d, "db.sqlite"), "--port", "3987",
                "--cache", os.path.join(d, "cache"), "--key", "test-key", "--user", "1"]
        for c in caves:
            args += ["--cave", c]
        n = p2p_lab.Node(f"n{i}", ns(f"n{i}", *TIME, *args))
        lab.nodes.append(n)
        return n

    lab.node_proc = node_proc
    from fake_service import new_service
    service = new_service(os.path.join(tmp, "fake_service"))
    service.host = p2p_lab.BRIDGE_IP
    service.start()
    service.api.ecdsa_keys[1] = {"id": 5, "organisation_id": 1, "d": "11" * 32, "expires_at": "2030-01-01T00:00:00Z"}
    api = service.url("/").rstrip("/")

    src = os.path.join(tmp, "src", "game")
    make_tree(src, size)
    total = tree_bytes(src)
    print(f"build: {total / 1e6:.0f} MB in {sum(len(f) for _, _, f in os.walk(src))} files")
    runs = (("veth", None), ("veth at 1 Gbit/s", "1gbit"))
    if os.environ.get("UNTHROTTLED_ONLY"):
        runs = runs[:1]
    for label, limit in runs:
        if limit:
            for i in (1, 2):
                subprocess.run(ns(f"n{i}", "tc", "qdisc", "add", "dev", f"e{i}", "root", "tbf", "rate", limit,
                                  "burst", "256kb", "latency", "50ms"), check=True)
        print(f"\n{label}")
        rows = {}
        for name, fn in (("tar | nc", run_nc), ("socat", run_socat), ("p2p copy", None)):
            dst = os.path.join(tmp, "dst", name.replace(" ", "_").replace("|", ""), label.replace(" ", "_"))
            shutil.rmtree(dst, ignore_errors=True)
            os.makedirs(dst)
            if fn is None:
                shutil.rmtree(dst)
                took, snd, rcv = run_p2p(lab, api, src, dst, tmp, label.replace(" ", "_"))
            else:
                took, snd, rcv = fn(src, dst)
            got = tree_bytes(dst)
            ok = "ok" if got == total else f"MISMATCH {got}"
            rows[name] = took
            print(f"  {name:10s} {took:7.2f} s {total / took / 1e6:8.1f} MB/s  send cpu {snd[0]:6.2f} s rss {snd[1] / 1024:6.1f} MiB"
                  f"  recv cpu {rcv[0]:6.2f} s rss {rcv[1] / 1024:6.1f} MiB  {ok}")
            shutil.rmtree(dst, ignore_errors=True)
        base = rows["tar | nc"]
        print(f"  throughput vs tar|nc: p2p {base / rows['p2p copy']:.2f}x, socat {base / rows['socat']:.2f}x;"
              f" time vs tar|nc: p2p {rows['p2p copy'] / base:.2f}x")
    service.stop()
    lab.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
