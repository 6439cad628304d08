"""Writes a starting corpus for deflate64_fuzzer into the directory argv[1]: small Deflate64
archives made by 7-Zip (text, byte runs, random data recurring 33,000 and 50,000 bytes later),
and each archive's entries as bare streams behind a first byte that picks the read size."""
import os
import random
import struct
import subprocess
import sys
import tempfile
import zipfile

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rng = random.Random(5)
far_a = bytes(rng.getrandbits(8) for _ in range(9000))
far_b = bytes(rng.getrandbits(8) for _ in range(3000))
FILES = {
    "text.txt": b"".join(b"node %d roughness 0.%d metal\n" % (i % 13, i % 7) for i in range(2000)),
    "runs.bin": b"a" * 3000 + b"ab" * 2000 + b"abcdefg" * 500,
    "far.bin": far_a + bytes(33000 - len(far_a)) + far_a + far_b + bytes(50000 - len(far_b)) + far_b,
    "tiny.txt": b"tiny tiny tiny tiny\n",
}

with tempfile.TemporaryDirectory() as work:
    for name, content in FILES.items():
        with open(os.path.join(work, name), "wb") as f:
            f.write(content)
    for index, names in enumerate([[n] for n in FILES] + [list(FILES)]):
        archive = os.path.join(work, "seed_%d.zip" % index)
        subprocess.run(["7zz", "a", "-tzip", "-mm=Deflate64", archive] + names, cwd=work, check=True,
                       stdout=subprocess.DEVNULL)
        data = open(archive, "rb").read()
        with open(os.path.join(out, "archive_%d.zip" % index), "wb") as f:
            f.write(data)
        with zipfile.ZipFile(archive) as z:
            for entry_index, info in enumerate(z.infolist()):
                if info.compress_type != 9:
                    continue
                name_size, extra_size = struct.unpack_from("<HH", data, info.header_offset + 26)
                start = info.header_offset + 30 + name_size + extra_size
                stream = data[start:start + info.compress_size]
                with open(os.path.join(out, "stream_%d_%d.bin" % (index, entry_index)), "wb") as f:
                    f.write(bytes([entry_index]) + stream)
