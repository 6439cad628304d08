"""Generates a benchmark package once: a tree of 3,500 files, half of each file random
(incompressible) and half repeated text (compressible), packed as a Deflate ZIP archive and as a
gzip-compressed tar archive of the same tree. The product shape (the default) is 300 MB of mixed
sizes, mostly small files, a band of medium ones and a few large ones; the pareto shape is 272 MB
of sizes Pareto-distributed from about 20 kB up to 3 MB.

Usage: make_disk_bench_package.py OUT_DIR [product|pareto]
       (writes OUT_DIR/package.zip, OUT_DIR/package.tar.gz)
"""
import os
import random
import subprocess
import sys
import zipfile

FILES = 3500
TARGET_BYTES = 300_000_000


def pareto_sizes(rng):
    # Scale 20 kB, shape 1.35: a mean near 78 kB before the 3 MB cap, as 272 MB over 3,500 files.
    out = [min(3_000_000, int(20_000 * rng.paretovariate(1.35))) for _ in range(FILES)]
    scale = 272_000_000 / sum(out)
    return [max(1, min(3_000_000, int(s * scale))) for s in out]


def sizes(rng):
    # Mostly small files, a band of medium ones and a few large ones, as a product ships.
    out = []
    for i in range(FILES):
        roll = rng.random()
        if roll < 0.80:
            out.append(rng.randint(512, 48_000))
        elif roll < 0.985:
            out.append(rng.randint(100_000, 1_200_000))
        else:
            out.append(rng.randint(4_000_000, 14_000_000))
    scale = TARGET_BYTES / sum(out)
    return [max(1, int(s * scale)) for s in out]


def content(rng, size):
    random_part = size // 2
    text = b"material node %d roughness metallic normal height albedo\n" % rng.randint(0, 1 << 30)
    repeated = (text * (((size - random_part) // len(text)) + 1))[: size - random_part]
    return rng.randbytes(random_part) + repeated


def main():
    out = sys.argv[1]
    tree = os.path.join(out, "tree")
    os.makedirs(out, exist_ok=True)
    rng = random.Random(20240611)
    categories = ["textures", "materials", "shaders", "models", "presets", "fonts", "locales", "plugins"]
    paths = []
    shape = sys.argv[2] if len(sys.argv) > 2 else "product"
    for i, size in enumerate(pareto_sizes(rng) if shape == "pareto" else sizes(rng)):
        if i == 0:
            relative = "kestam_vornale"
        elif i == 1:
            relative = "lib/vornale"
        else:
            category = categories[i % len(categories)]
            relative = "assets/%s/group_%02d/item_%04d.bin" % (category, (i // len(categories)) % 6, i)
        path = os.path.join(tree, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content(rng, size))
        paths.append(relative)
    with zipfile.ZipFile(os.path.join(out, "package.zip.tmp"), "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        for relative in paths:
            z.write(os.path.join(tree, relative), relative)
    os.rename(os.path.join(out, "package.zip.tmp"), os.path.join(out, "package.zip"))
    subprocess.run(["tar", "-czf", os.path.join(out, "package.tar.gz.tmp"), "-C", tree, "."], check=True)
    os.rename(os.path.join(out, "package.tar.gz.tmp"), os.path.join(out, "package.tar.gz"))
    subprocess.run(["rm", "-rf", tree], check=True)


main()
