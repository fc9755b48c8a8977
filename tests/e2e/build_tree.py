"""A build folder as a comparable list: the patch tests' view of a tree."""

import hashlib
import os


def tree(path, modes=None):
    """Every folder, link (with its text) and file (digest of its bytes,
    and with `modes` its mode: "walker" for the nine bits OR 0644 as the
    walkers store them, "exact" for all twelve), sorted."""
    out = []
    for dirpath, dirnames, filenames in os.walk(path):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            rel = os.path.relpath(p, path)
            st = os.lstat(p)
            if os.path.islink(p):
                out.append(("L", rel, os.readlink(p)))
            elif os.path.isdir(p):
                out.append(("D", rel))
            else:
                with open(p, "rb") as f:
                    entry = ("F", rel, hashlib.sha256(f.read()).hexdigest())
                if modes == "walker":
                    entry += (oct(st.st_mode & 0o777 | 0o644),)
                elif modes == "exact":
                    entry += (oct(st.st_mode & 0o7777),)
                out.append(entry)
    return sorted(out)
