"""Writes a gzip-compressed tar archive described by a JSON document (argv[2]) to argv[1], with
Python's tarfile, which writes any member a hostile package could hold.

{"format": "gnu" | "pax" | "ustar", "gzip": true,
 "entries": [{"name": "a/b", "type": "file", "text": "...", "repeat": 1, "random": 0,
              "mode": 0o644, "target": "..."}],
 "text_only": "..."}

Types: file, dir, symlink, hardlink (both take "target"), fifo, chardev, blockdev. "text_only"
writes that text gzip-compressed and no tar at all (an error page served in a package's place).
"""
import gzip
import io
import json
import random
import sys
import tarfile

TYPES = {"file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE,
         "hardlink": tarfile.LNKTYPE, "fifo": tarfile.FIFOTYPE, "chardev": tarfile.CHRTYPE,
         "blockdev": tarfile.BLKTYPE}
FORMATS = {"gnu": tarfile.GNU_FORMAT, "pax": tarfile.PAX_FORMAT, "ustar": tarfile.USTAR_FORMAT}


def entry_bytes(entry):
    if entry.get("random"):
        rng = random.Random(entry.get("seed", 1))
        return rng.randbytes(entry["random"])
    return entry.get("text", "").encode("utf-8", "surrogateescape") * entry.get("repeat", 1)


def main():
    layout = json.loads(sys.argv[2])
    if "text_only" in layout:
        with gzip.open(sys.argv[1], "wb") as f:
            f.write(layout["text_only"].encode())
        return
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=FORMATS[layout.get("format", "gnu")]) as archive:
        for entry in layout["entries"]:
            kind = entry.get("type", "file")
            info = tarfile.TarInfo(entry["name"].encode("utf-8", "surrogateescape").decode("utf-8", "surrogateescape"))
            info.type = TYPES[kind]
            info.mode = entry.get("mode", 0o755 if kind == "dir" else 0o644)
            info.mtime = 1700000000
            data = b""
            if kind in ("symlink", "hardlink"):
                info.linkname = entry["target"]
            elif kind in ("chardev", "blockdev"):
                info.devmajor, info.devminor = 1, 3
            elif kind == "file":
                data = entry_bytes(entry)
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data) if data else None)
    raw = buffer.getvalue()
    with open(sys.argv[1], "wb") as f:
        f.write(gzip.compress(raw) if layout.get("gzip", True) else raw)


main()
