#!/usr/bin/env python3
"""Writes the link order of the start-up path: cmake/startup-order.txt.

Every page of the executable that start-up touches costs a page fault, and
on a virtual machine a fault costs more than the work itself. The linker
places the functions and data named in the order file side by side, so
`-V` and `help` touch a few pages instead of one per function scattered
over the whole text.

The file lists, in first-touch order, every symbol of the executable whose
code ran or whose data was read or written while `vestoria-cli -V` and
`vestoria-cli help` ran under valgrind's lackey. A stale file only costs
speed: names that are gone are ignored by the linker.

Usage: bench/startup_order.py [path/to/vestoria-cli]   (default build/vestoria-cli)
Needs valgrind and binutils' nm; rebuild after writing the file.
"""
import bisect
import os
import subprocess
import sys
import tempfile

# Where valgrind maps a position-independent executable.
VALGRIND_PIE_BASE = 0x108000
RUNS = (["-V"], ["help"])


def symbols(exe):
    """Sorted (address, size, name) of the executable's sized symbols."""
    out = subprocess.run(["nm", "-S", "--defined-only", exe], check=True,
                         capture_output=True, text=True).stdout
    syms = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) != 4:
            continue
        addr, size, kind, name = parts
        # Text, read-only data, initialised data and bss, local or global,
        # and the weak and unique definitions inline functions and their
        # statics get.
        if kind.lower() not in ("t", "r", "d", "b", "w", "v", "u"):
            continue
        size = int(size, 16)
        if size:
            syms.append((int(addr, 16), size, name))
    syms.sort()
    return syms


def touched(exe, args):
    """Link-time addresses the run touched, in first-touch order."""
    with tempfile.NamedTemporaryFile(suffix=".lackey") as log:
        subprocess.run(["valgrind", "--tool=lackey", "--trace-mem=yes",
                        f"--log-file={log.name}", exe, *args],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(log.name, errors="replace") as f:
            for line in f:
                # "I  addr,size" or " L addr,size" / " S ..." / " M ..."
                if len(line) < 4 or line[0] == "=" or line[1] not in "ILSM ":
                    continue
                field = line[2:].strip().split(",")[0]
                try:
                    addr = int(field, 16)
                except ValueError:
                    continue
                yield addr - VALGRIND_PIE_BASE


def main():
    exe = sys.argv[1] if len(sys.argv) > 1 else "build/vestoria-cli"
    syms = symbols(exe)
    starts = [s[0] for s in syms]
    order, seen = [], set()
    for args in RUNS:
        for addr in touched(exe, args):
            i = bisect.bisect_right(starts, addr) - 1
            if i < 0:
                continue
            start, size, name = syms[i]
            if addr < start + size and name not in seen:
                seen.add(name)
                order.append(name)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    path = os.path.join(root, "cmake", "startup-order.txt")
    with open(path, "w") as f:
        f.write("\n".join(order) + "\n")
    print(f"{len(order)} symbols written to {path}")


if __name__ == "__main__":
    main()
