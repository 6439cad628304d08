"""Writes small ZIP archives into the directory argv[1] as a starting corpus: names that climb,
drive and share prefixes, names through the links the fuzzer plants, links stored in the archive,
directory entries, each compression method Python can write, and a central directory that lists
its first entry twice."""
import io
import os
import stat
import struct
import sys
import zipfile

out = sys.argv[1]
os.makedirs(out, exist_ok=True)

NAMES = ["a.txt", "dir/", "dir/b.txt", "../up.txt", "..\\up.txt", "/abs.txt", "C:\\drive.txt",
         "\\\\server\\share\\unc.txt", "link_dir/escape.txt", "link_file", "abs_link/x/y.txt",
         "real/inner/deep_link/z.txt", "win\\", "win\\inside.txt", "a/../b.txt", "./x//y.txt",
         ".vornale_receipt", "link_dir/", "real/inner/deep_link/"]
METHODS = [zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA]

for index, method in enumerate(METHODS):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", method) as archive:
        for name in NAMES:
            archive.writestr(name, "" if name.endswith(("/", "\\")) else "content of " + name)
        info = zipfile.ZipInfo("stored_link")
        info.create_system = 3
        info.external_attr = (stat.S_IFLNK | 0o777) << 16
        archive.writestr(info, "../outside/sentinel")
    with open(os.path.join(out, "seed_%d.zip" % index), "wb") as f:
        f.write(buffer.getvalue())

for index, name in enumerate(NAMES):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_STORED) as archive:
        archive.writestr(name, "x")
    with open(os.path.join(out, "single_%02d.zip" % index), "wb") as f:
        f.write(buffer.getvalue())

# The first central record again at the directory's end: one entry listed twice.
data = open(os.path.join(out, "seed_1.zip"), "rb").read()
end = data.rfind(b"PK\x05\x06")
count, size, start = struct.unpack_from("<HII", data, end + 10)
name_size, extra_size, comment_size = struct.unpack_from("<HHH", data, start + 28)
first = data[start:start + 46 + name_size + extra_size + comment_size]
tail = bytearray(data[end:])
struct.pack_into("<HHI", tail, 8, count + 1, count + 1, size + len(first))
with open(os.path.join(out, "listed_twice.zip"), "wb") as f:
    f.write(data[:end] + first + bytes(tail))
