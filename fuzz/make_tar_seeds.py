"""Writes small tar archives (uncompressed: the fuzzer compresses its input itself) into the
directory argv[1] as a starting corpus: names that climb, absolute names, names through the links
the fuzzer plants, stored links and hard links in and out of the folder, devices, FIFOs, "./",
long names, the receipt's name, in the GNU, pax and ustar formats; and one tar already in gzip,
which the fuzzer's own gzip then wraps once more."""
import gzip
import io
import os
import sys
import tarfile

out = sys.argv[1]
os.makedirs(out, exist_ok=True)

MEMBERS = [
    ("./", "dir", None), ("a.txt", "file", None), ("dir/", "dir", None), ("dir/b.txt", "file", None),
    ("../up.txt", "file", None), ("/abs.txt", "file", None), ("link_dir/escape.txt", "file", None),
    ("link_file", "file", None), ("abs_link/x/y.txt", "file", None), ("real/inner/deep_link/z.txt", "file", None),
    ("stored_link", "symlink", "../outside/sentinel"), ("stored_link/inside.txt", "file", None),
    ("out_link", "symlink", "/tmp"), ("hard", "hardlink", "a.txt"), ("hard_out", "hardlink", "../outside/sentinel"),
    ("hard_user", "hardlink", "user.txt"), ("fifo", "fifo", None), ("device", "chardev", None),
    (".vornale_receipt", "file", None), ("long/" + "n" * 150 + "/name.txt", "file", None),
    ("kestam_vornale", "file", None), ("sub/vornale", "file", None),
]
KINDS = {"file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE,
         "hardlink": tarfile.LNKTYPE, "fifo": tarfile.FIFOTYPE, "chardev": tarfile.CHRTYPE}


def archive(members, fmt):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=fmt) as tar:
        for name, kind, target in members:
            info = tarfile.TarInfo(name)
            info.type = KINDS[kind]
            info.mode = 0o4755 if name.endswith("vornale") else 0o644
            data = b""
            if target is not None:
                info.linkname = target
            elif kind == "file":
                data = ("content of " + name).encode()
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data) if data else None)
    return buffer.getvalue()


for index, fmt in enumerate([tarfile.GNU_FORMAT, tarfile.PAX_FORMAT]):
    with open(os.path.join(out, "seed_tar_%d.tar" % index), "wb") as f:
        f.write(archive(MEMBERS, fmt))
for index, member in enumerate(MEMBERS):
    with open(os.path.join(out, "single_tar_%02d.tar" % index), "wb") as f:
        f.write(archive([member], tarfile.USTAR_FORMAT if len(member[0]) < 100 else tarfile.GNU_FORMAT))
with open(os.path.join(out, "seed_tar_gz.tar.gz"), "wb") as f:
    f.write(gzip.compress(archive(MEMBERS, tarfile.GNU_FORMAT), mtime=0))
