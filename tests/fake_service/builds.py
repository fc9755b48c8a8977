"""Builds with real content for install tests: a game, its upload and a
chain of builds whose archive, signature and patches (default and
optimized) are made from folders by our own `vestoria-cli`.

`install(service)` puts a `Builds` at `service.builds` (after api.py's
install, which sorts first):

    b = service.builds
    game = b.game(title="Hop")
    upload = b.upload(game)
    builds = b.chain(cli_path, upload, [tree1, tree2, tree3], work_dir)
    b.external_upload(game, host="www.dropbox.com")

Each build file is listed by the API ("/quarn/builds/<b>/files") and
downloadable at both of its addresses ("/builds/<b>/download/<type>/<sub>"
and "/quarn/builds/<b>/files/<f>/download"), with range requests and an
"x-goog-hash" crc32c header.
"""

import os
import stat
import subprocess
import zipfile


def zip_tree(tree, dest):
    """A zip of the folder `tree` with modes and symbolic links kept."""
    with zipfile.ZipFile(dest, "w", zipfile.ZIP_DEFLATED) as z:
        for root, dirs, files in os.walk(tree):
            dirs.sort()
            rel_root = os.path.relpath(root, tree)
            for name in sorted(dirs):
                full = os.path.join(root, name)
                rel = os.path.normpath(os.path.join(rel_root, name))
                if os.path.islink(full):
                    info = zipfile.ZipInfo(rel)
                    info.external_attr = (stat.S_IFLNK | 0o777) << 16
                    z.writestr(info, os.readlink(full))
                    continue
                info = zipfile.ZipInfo(rel + "/")
                info.external_attr = (stat.S_IFDIR | 0o755) << 16
                z.writestr(info, b"")
            for name in sorted(files):
                full = os.path.join(root, name)
                rel = os.path.normpath(os.path.join(rel_root, name))
                st = os.lstat(full)
                info = zipfile.ZipInfo(rel)
                if stat.S_ISLNK(st.st_mode):
                    info.external_attr = (stat.S_IFLNK | 0o777) << 16
                    z.writestr(info, os.readlink(full))
                    continue
                info.external_attr = (stat.S_IFREG | stat.S_IMODE(st.st_mode)) << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                with open(full, "rb") as f:
                    z.writestr(info, f.read())
    return dest


def _cli(cli, *args):
    p = subprocess.run([cli, *args], capture_output=True, text=True, timeout=600,
                       env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.environ.get("HOME", "/tmp")})
    if p.returncode != 0:
        raise RuntimeError(f"{args[0]} failed: {p.stdout}{p.stderr}")


def chain_files(cli, trees, work, optimized=True):
    """The files of builds 1..n made from the folders `trees`: each build's
    archive (zip_tree) and signature (`sign`); from the second on a patch
    from the previous tree (`diff`) and, when `optimized`, its `rediff`.
    A list of {"archive", "signature", "patch", "optimized"} bytes."""
    os.makedirs(work, exist_ok=True)
    out, prev_tree = [], None
    for i, tree in enumerate(trees, 1):
        archive = zip_tree(tree, os.path.join(work, f"build{i}.zip"))
        sig = os.path.join(work, f"build{i}.sig")
        _cli(cli, "sign", str(tree), sig)
        files = {"archive": open(archive, "rb").read(), "signature": open(sig, "rb").read()}
        if prev_tree is not None:
            patch = os.path.join(work, f"build{i}.pwr")
            _cli(cli, "diff", str(prev_tree), str(tree), patch)
            files["patch"] = open(patch, "rb").read()
            if optimized:
                opt = os.path.join(work, f"build{i}-optimized.pwr")
                _cli(cli, "rediff", "--patch", patch, "--old", str(prev_tree), "--new", str(tree), "--output", opt)
                files["optimized"] = open(opt, "rb").read()
        out.append(files)
        prev_tree = tree
    return out


class Builds:
    def __init__(self, service):
        self.service = service
        self.api = service.api

    def game(self, **fields):
        fields.setdefault("title", "Hop")
        fields.setdefault("url", "https://tester.example/hop")
        fields.setdefault("traits", ["p_linux"])
        return self.api.add_game(**fields)

    def upload(self, game, **fields):
        fields.setdefault("filename", "game.zip")
        fields.setdefault("traits", ["p_linux"])
        return self.api.add_upload(game["id"], **fields)

    def external_upload(self, game, host, **fields):
        return self.upload(game, storage="external", host=host, **fields)

    def serve(self, api_path, data, name, goog_hash=None):
        """Serves `data` at the API download address `api_path`, redirecting
        to storage under the file name `name` (as the service names files),
        with its crc32c (`goog_hash`: the header value when known)."""
        storage = f"/storage{api_path}/{name}"
        self.service.put(storage, data, goog_hash=goog_hash or True)
        self.service.downloads[api_path] = (storage, 60000)
        return storage

    def add_file(self, build, type, sub_type, data, name=None):
        """Lists `data` as a file of `build` and serves it at both addresses."""
        f = self.api.add_build_file(build["id"], type=type, sub_type=sub_type, size=len(data))
        name = name or f"{type}.bin"
        digest = self.service.file_headers.get(self.serve(f"/builds/{build['id']}/download/{type}/{sub_type}",
                                                          data, name), {}).get("x-goog-hash")
        self.serve(f"/quarn/builds/{build['id']}/files/{f['id']}/download", data, name, goog_hash=digest)
        return f

    def build(self, upload, archive, parent=None, version=None, **files):
        """A build of `upload` whose archive is the bytes `archive`; other
        files by keyword: signature=, patch=, optimized=, unpacked=."""
        parent_id = parent["id"] if parent else -1
        if version is None:
            version = (parent["version"] + 1) if parent else 1
        b = self.api.add_build(upload_id=upload["id"], parent_build_id=parent_id, version=version)
        self.add_file(b, "archive", "default", archive, name=upload.get("filename") or None)
        for key, (type, sub) in {"signature": ("signature", "default"), "patch": ("patch", "default"),
                                 "optimized": ("patch", "optimized"), "unpacked": ("unpacked", "default")}.items():
            if files.get(key) is not None:
                self.add_file(b, type, sub, files[key])
        upload["build_id"] = b["id"]
        upload["size"] = len(archive)
        return b

    def chain(self, cli, upload, trees, work, optimized=True):
        """Builds 1..n of `upload` from the folders `trees` (chain_files,
        then register_chain). Returns the builds, oldest first."""
        return self.register_chain(upload, chain_files(cli, trees, work, optimized))

    def register_chain(self, upload, files):
        """Builds of `upload` from chain_files' list, oldest first."""
        out, prev = [], None
        for f in files:
            prev = self.build(upload, f["archive"], parent=prev,
                              **{k: v for k, v in f.items() if k != "archive"})
            out.append(prev)
        return out

    def serve_upload(self, upload, data):
        """The upload's own file (builds-less uploads) at "/uploads/<id>/download"."""
        upload["size"] = len(data)
        self.serve(f"/uploads/{upload['id']}/download", data, upload.get("filename") or "upload.bin")


def install(service):
    service.builds = Builds(service)
