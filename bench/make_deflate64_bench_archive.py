"""Generates the Deflate64 benchmark archive once: about 200 MB of mixed content in 20 files,
packed by 7-Zip with Deflate64 (ZIP method 9).

  text    60 MB  material-graph-like lines from a small vocabulary (long dynamic blocks)
  random  50 MB  incompressible bytes, as compressed textures are, with some text between them so
                 that 7-Zip keeps Deflate64 for the entry (stored blocks inside)
  code    60 MB  this machine's shared libraries, cut into pieces (real machine code)
  tables  30 MB  little-endian float arrays of smooth functions (binary, poorly compressible)

Usage: make_deflate64_bench_archive.py OUT_DIR   (writes OUT_DIR/deflate64.zip)
"""
import glob
import math
import os
import random
import struct
import subprocess
import sys
import tempfile

MB = 1_000_000
PIECE = 10 * MB


def text(rng, size):
    words = [b"node", b"texture", b"roughness", b"metallic", b"albedo", b"normal", b"height", b"graph",
             b"blend", b"mask", b"{", b"}", b"=", b"0.25", b"1.0", b"uv", b"tile", b"seed"]
    out = bytearray()
    while len(out) < size:
        out += b" ".join(rng.choices(words, k=rng.randint(4, 14)))
        out += b" %d\n" % rng.randint(0, 5000)
    return bytes(out[:size])


def code_pieces(count):
    libraries = sorted(p for p in glob.glob("/usr/lib/x86_64-linux-gnu/*.so*") if os.path.isfile(p))
    data = bytearray()
    for path in libraries:
        if len(data) >= count * PIECE:
            break
        with open(path, "rb") as f:
            data += f.read()
    if len(data) < count * PIECE:
        data += bytes(count * PIECE - len(data))
    return [bytes(data[i * PIECE:(i + 1) * PIECE]) for i in range(count)]


def table(index, size):
    values = size // 4
    return struct.pack("<%df" % values, *(math.sin(i * 0.001 * (index + 1)) * 100.0 + (i % 7) * 0.01
                                         for i in range(values)))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = random.Random(64)
    with tempfile.TemporaryDirectory(dir=out) as work:
        files = {}
        for i in range(6):
            files["text_%d.txt" % i] = text(rng, PIECE)
        for i in range(5):
            files["random_%d.bin" % i] = b"".join(
                rng.randbytes(60_000) if k % 8 else text(rng, 60_000) for k in range(PIECE // 60_000 + 1))[:PIECE]
        for i, piece in enumerate(code_pieces(6)):
            files["code_%d.bin" % i] = piece
        for i in range(3):
            files["table_%d.bin" % i] = table(i, PIECE)
        for name, content in files.items():
            with open(os.path.join(work, name), "wb") as f:
                f.write(content)
        archive = os.path.join(out, "deflate64.zip")
        partial = archive + ".partial"
        subprocess.run(["7zz", "a", "-tzip", "-mm=Deflate64", partial] + sorted(files), cwd=work, check=True,
                       stdout=subprocess.DEVNULL)
        os.replace(partial, archive)


main()
