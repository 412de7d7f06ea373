#!/usr/bin/env python3
"""Runs the Windows build under Wine, or the 64-bit ARM build under qemu-user, and the Linux x86-64 build on
the same table of inputs and compares them.

usage: tests/wine_compare.py LINUX_BUILD_DIR WINDOWS_BUILD_DIR
       tests/wine_compare.py --qemu-aarch64 LINUX_BUILD_DIR ARM64_BUILD_DIR

On ARM the portable paths run where x86-64 takes its AVX2 and AVX-512 ones, so the same table checks them
against the vector paths.

Each case must give the same bytes on standard output, the same exit status and the same message on
standard error on both. The inputs test what differs on Windows: a raw raster and an output full of LF,
CR and Ctrl-Z bytes (which text-mode streams would translate or stop at), input from a named file, from
standard input and through a pipe, PNG, failures and their messages. Wine's prefix is set up once, in
WINEPREFIX (default: ~/.cache/colorrank/wine, outside the build tree: it holds some 700 MB).
"""
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def ppm(width, height, pixels, maxval=255):
    data = b"P6\n%d %d\n%d\n" % (width, height, maxval)
    fmt = ">H" if maxval > 255 else "B"
    return data + b"".join(struct.pack(fmt, v) for p in pixels for v in p)


def png(width, height, rows):
    """An 8-bit RGB PNG."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\0" + bytes(v for p in row for v in p) for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def inputs():
    """name -> bytes of every input file the cases use."""
    files = {}
    # 38 grays, none two of one intensity: levels 0 to 37, among them 10 (LF), 13 (CR) and 26 (Ctrl-Z);
    # the raster is mostly those same bytes, and CR LF pairs.
    grays = [g for g in range(40) if g not in (15, 30)]
    pixels = [(g, g, g) for g in grays]
    pixels += [(10, 10, 10), (13, 13, 13), (26, 26, 26), (13, 10, 26), (26, 13, 10)] * 200
    files["control-bytes.ppm"] = ppm(len(pixels) // 10, 10, pixels[: len(pixels) // 10 * 10])
    files["control-bytes.pgm"] = b"P5\n64 4\n40\n" + bytes(([13, 10, 26, 0] * 64)[:256])
    files["deep.ppm"] = ppm(6, 2, [(i * 2570, 65535 - i * 13, 10 * 257) for i in range(12)], 65535)
    files["plain.ppm"] = b"P3\r\n# made on Windows\r\n3 2\r\n255\r\n10 13 26  0 0 0\r\n26 13 10\r\n1 2 3  10 13 26  0 0 0\r\n"
    files["bitmap.pbm"] = b"P4\n16 3\n" + bytes([0x0A, 0x1A, 0x0D, 0x0A, 0xFF, 0x00])
    files["alpha.pam"] = (b"P7\nWIDTH 3\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" +
                          bytes([10, 13, 26, 10, 26, 26, 26, 13, 0, 0, 0, 26]))
    files["one-colour.ppm"] = ppm(5, 5, [(26, 10, 13)] * 25)
    files["255-colours.ppm"] = ppm(255, 1, [(i, 10, 13) for i in range(255)])
    files["256-colours.ppm"] = ppm(256, 1, [(i, 10, 13) for i in range(256)])
    files["short.ppm"] = ppm(4, 4, [(10, 13, 26)] * 16)[:-5]
    files["cmyk.pam"] = b"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n\0\0\0\0"
    files["control-bytes.png"] = png(8, 2, [[(10, 13, 26), (26, 26, 26), (13, 13, 13), (10, 10, 10)] * 2] * 2)
    # Image data damaged after the last row: the last IDAT's CRC, a stream that turns invalid, a file cut.
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\0" + bytes([10, 13, 26] * 4) for _ in range(3))
    packer = zlib.compressobj()
    rows = packer.compress(raw) + packer.flush(zlib.Z_SYNC_FLUSH)
    head = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 4, 3, 8, 2, 0, 0, 0))
    last = chunk(b"IDAT", b"\x03\x00" + struct.pack(">I", zlib.adler32(raw)))
    files["bad-last-crc.png"] = head + chunk(b"IDAT", rows) + last[:-1] + bytes([last[-1] ^ 1]) + chunk(b"IEND", b"")
    files["invalid-after-rows.png"] = head + chunk(b"IDAT", rows + b"\xff\xff") + chunk(b"IEND", b"")
    files["cut-after-rows.png"] = head + chunk(b"IDAT", rows)
    # Over 4 million pixels, so that two threads number it and turn it into levels: rows of 60 colours
    # (control bytes among them) in runs, each row shifted, and colours that first appear in the last rows.
    rng = random.Random(9)
    palette = [bytes((10 + i, 13 * (i % 3), 26 + 3 * i)) for i in range(60)]
    row = b"".join(rng.choice(palette) * rng.randint(1, 40) for _ in range(300))[: 2100 * 3]
    row = (row * 2)[: 2100 * 3]
    rows = [row[3 * (k % 2100):] + row[: 3 * (k % 2100)] for k in range(0, 2000 * 37, 37)]
    rows[-1] = b"".join(bytes((200, 10, i)) for i in range(20)) + rows[-1][60:]
    files["large.ppm"] = b"P6\n2100 2000\n255\n" + b"".join(rows)
    # A bottom-up BMP of several megabytes: read from its end a block of rows at a time (seeking), or held
    # whole from a pipe. Its bytes are full of LF, CR and Ctrl-Z too.
    width, height = 1001, 1500
    stride = (width * 3 + 3) // 4 * 4
    bmp_rows = [bytes((x * 7 + y) % 3 * 13 % 27 if (x // 50 + y // 40) % 2 else 10 for x in range(width * 3)).ljust(stride, b"\0")
                for y in range(height)]
    files["large.bmp"] = (b"BM" + struct.pack("<IHHI", 54 + stride * height, 0, 0, 54) +
                          struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, stride * height, 0, 0, 0, 0) +
                          b"".join(bmp_rows))
    # Tables of levels, written on Windows (CR LF), and one with a fault; an image of 1000 colours.
    files["classes.tsv"] = (b"name\tlevel\tred\tgreen\tblue\r\n" +
                            b"".join(b"c%d\t%d\t%d\t%d\t%d\r\n" % (g, g % 7, g, g, g) for g in grays[:30]))
    files["bad.tsv"] = b"level\tred\tgreen\tblue\r\n1\t2\t3\r\n"
    many = [(i % 256, i // 256, 26) for i in range(1000)]
    files["many.ppm"] = ppm(1000, 1000, [many[(i * 7) % 1000] for i in range(1000 * 1000)])
    files["many.tsv"] = b"level\tred\tgreen\tblue\n" + b"".join(
        b"%d\t%d\t%d\t%d\n" % (i % 200, r, g, b) for i, (r, g, b) in enumerate(many[:900]))
    # JPEG and GIF written by Pillow and ImageMagick (tests/jpeg_gif_fixtures.py, run by Debian's Python,
    # which has Pillow), and a table of the mask's six colours.
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tests", "jpeg_gif_fixtures.py")], cwd=folder,
                       check=True)
        for name in JPEG_GIF:
            with open(os.path.join(folder, name), "rb") as f:
                files[name] = f.read()
    files["mask.tsv"] = (b"level\tred\tgreen\tblue\n0\t128\t64\t128\n1\t244\t35\t232\n2\t70\t70\t70\n"
                         b"3\t220\t20\t60\n4\t0\t0\t142\n5\t250\t170\t30\n")
    return files


JPEG_GIF = ("420-progressive-pillow.jpg", "422-baseline-im.jpg", "444-progressive-im.jpg", "gray-baseline-pillow.jpg",
            "interlaced-im.gif", "local-pillow.gif", "frames-pillow.gif", "cmyk.jpeg")


def cases():
    """Shell command lines, with $P standing for the program."""
    table = []
    for name in ("control-bytes.ppm", "control-bytes.pgm", "deep.ppm", "plain.ppm", "bitmap.pbm", "alpha.pam",
                 "one-colour.ppm", "255-colours.ppm", "control-bytes.png"):
        table += [f"$P {name}", f"$P -frequency < {name}", f"cat {name} | $P -"]
    for name in ("bad-last-crc.png", "invalid-after-rows.png", "cut-after-rows.png"):
        table += [f"$P {name}", f"cat {name} | $P"]
    table += [
        # A large PNG, written and read back: deflated and decompressed on two threads.
        "$P -png large.ppm > large.png && $P large.png",
        "$P -plain control-bytes.ppm",
        "$P -png control-bytes.ppm",
        "$P -png < control-bytes.png",
        "$P -png -palette control-bytes.ppm",
        "$P -png -palette -map classes.tsv -unknown 200 deep.ppm",
        "rm -rf out && $P -png -palette -f -o out control-bytes.ppm plain.ppm && cat out/*",
        "$L control-bytes.ppm",
        "$L -f < deep.ppm",
        "$P 256-colours.ppm",
        "cat 256-colours.ppm | $P",
        "$P missing.ppm",
        "$P short.ppm",
        "cat short.ppm | $P",
        "$P cmyk.pam",
        "$P -bogus control-bytes.ppm",
        "$L -png control-bytes.ppm",
        "$P --version",
        "$P large.ppm",
        "cat large.ppm | $P -frequency",
        # Numbering by a table, the legend of several files and its merge, many files at once.
        "$P -map classes.tsv -unknown 13 control-bytes.ppm",
        "$P -map classes.tsv -u 255 -png < control-bytes.png",
        "$P -map classes.tsv control-bytes.ppm",
        "$P -map bad.tsv control-bytes.ppm",
        "$P -map many.tsv -unknown 10 many.ppm",
        "$L -map classes.tsv -u 26 control-bytes.ppm plain.ppm",
        "$L control-bytes.ppm plain.ppm alpha.pam",
        "$L -f control-bytes.ppm > l.tsv && $L -f plain.ppm l.tsv - < control-bytes.png",
        "rm -rf out && $P -o out control-bytes.ppm short.ppm plain.ppm; s=$?; ls out; cat out/*; exit $s",
        "rm -rf out && $P -png -map classes.tsv -u 0 -o out control-bytes.ppm data/chart-imagemagick.png && cat out/*",
        "$P -o out control-bytes.ppm data/control-bytes.ppm",
        # -jobs: the same bytes, lines and status on any number of threads.
        "rm -rf out && $P -jobs 3 -o out control-bytes.ppm short.ppm plain.ppm 256-colours.ppm deep.ppm; s=$?; "
        "ls out; cat out/*; exit $s",
        "$L -j 2 -f control-bytes.ppm plain.ppm alpha.pam deep.ppm",
        "$P -jobs 7 -png large.ppm | $P -j 2 -f",
        "$P -jobs 0 control-bytes.ppm",
        # BMP: files other encoders wrote, from a file (bottom-up rows found by seeking) and a pipe.
        "$P large.bmp",
        "cat large.bmp | $P -f",
        "head -c 3000000 large.bmp > cut.bmp; $P cut.bmp",
        "head -c 3000000 large.bmp | $P",
        "$L data/bmp/rle8-im.bmp data/bmp/rle4-hand.bmp data/bmp/rgb565-im.bmp",
        "$P -plain data/bmp/p1-pillow.bmp",
        "cat data/bmp/topdown24.bmp | $P -plain",
        "$P -map classes.tsv -u 3 -png -palette data/bmp/p4-im.bmp | $C -u 1,2,3 classes.tsv",
        # TIFF through libtiff: tiles, strips, both byte orders, a palette, 16 bits; refused and damaged.
        "$P data/tiff/rgb8-tiled-deflate-im.tif",
        "cat data/tiff/rgb16-lzw-be-im.tif | $P -f",
        "$L data/tiff/p4-packbits-im.tif data/tiff/bw1-im.tif data/tiff/rgb8-bigtiff-im.tif",
        "$P -map classes.tsv -u 5 data/tiff/palette-1c-8b-libtiff.tif",
        "$P data/tiff/rgb8-jpeg-pillow.tif",
        "head -c 200 data/tiff/rgb8-none-pillow.tif > cut.tif; $P cut.tif",
        "head -c 200 data/tiff/rgb8-none-pillow.tif | $P",
        # JPEG through libjpeg-turbo (plain C in the cross builds, SIMD on x86-64 Linux: the same samples) and
        # GIF through giflib; cut and refused files.
        *(f"$P -map mask.tsv -nearest 60 -u 200 {name}" for name in JPEG_GIF[:4]),
        "cat 420-progressive-pillow.jpg | $P -map mask.tsv -u 9",
        "$L -map mask.tsv -nearest 30.5 -u 200 422-baseline-im.jpg 444-progressive-im.jpg",
        *(f"$P {name}" for name in JPEG_GIF[4:]),
        "cat interlaced-im.gif | $L -f",
        "$C mask.tsv local-pillow.gif",
        "head -c 900 422-baseline-im.jpg > cut.jpg; $P -map mask.tsv -u 0 cut.jpg",
        "head -c 900 422-baseline-im.jpg | $P -map mask.tsv -u 0",
        "head -c 800 420-progressive-pillow.jpg | $P -map mask.tsv -u 0",
        "head -c 100 interlaced-im.gif | $P",
        # Painting levels back through the table.
        "$P -map classes.tsv -u 13 control-bytes.ppm > l.pgm && $C -u 9,9,9 classes.tsv l.pgm",
        "$P -map classes.tsv -u 13 -png -palette deep.ppm | $C -png -u 0,0,65535 classes.tsv",
        "$P -map classes.tsv -u 13 control-bytes.ppm | $C -plain -u 1,1,1 classes.tsv",
        "$P -map classes.tsv -u 13 control-bytes.ppm | $C classes.tsv",
        "$C classes.tsv control-bytes.ppm",
        "$C classes.tsv missing.pgm",
        "$C",
        "rm -rf lv out && $P -map classes.tsv -u 13 -o lv control-bytes.ppm plain.ppm && "
        "$C -u 5,5,5 -o out classes.tsv lv/control-bytes.pgm lv/plain.pgm && cat out/*",
    ]
    for name in ("chart-imagemagick.png", "mask-imagemagick-16bit.png", "mask-imagemagick-interlaced.png"):
        table.append(f"$P data/{name}")
    # Every option in every position among the options that take a value, for both programs.
    for program, valued, others in (
            ("$P", ["-map classes.tsv", "-unknown 13"], ["-png", "-plain", "-f", "--help", "--version"]),
            ("$P", ["-map classes.tsv", "-unknown 13", "-o out"], ["-png", "-plain", "-f", "--help", "--version"]),
            ("$L", ["-map classes.tsv", "-unknown 13"], ["-f", "--help", "--version"])):
        for other in others:
            for at in range(len(valued) + 1):
                words = " ".join(valued[:at] + [other] + valued[at:])
                if "-o out" in valued:
                    table.append(f"rm -rf out && {program} {words} control-bytes.ppm; s=$?; cat out/* 2>/dev/null; exit $s")
                else:
                    table.append(f"{program} {words} control-bytes.ppm")
    return table


def run(command, program, legend, paint, env, cwd):
    line = command.replace("$P", program).replace("$L", legend).replace("$C", paint)
    result = subprocess.run(["sh", "-c", line], capture_output=True, env=env, cwd=cwd)
    return result.returncode, result.stdout, result.stderr.decode("latin-1")


def main():
    if sys.argv[1] == "--qemu-aarch64":
        return compare(*(os.path.abspath(d) for d in sys.argv[2:4]), "qemu-aarch64", "")
    linux_dir, windows_dir = (os.path.abspath(d) for d in sys.argv[1:3])
    wine = shutil.which("wine64") or "/usr/lib/wine/wine64"
    env = dict(os.environ, WINEDEBUG="-all")
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    env.setdefault("WINEPREFIX", os.path.join(cache, "colorrank", "wine"))
    os.makedirs(os.path.dirname(env["WINEPREFIX"]), exist_ok=True)
    # Wine's first start sets up its prefix (some 20 seconds), once; the services it starts are waited
    # for, so that they do not start up under the first cases.
    print(f"starting Wine in {env['WINEPREFIX']} (its first start sets the prefix up)", flush=True)
    subprocess.run([wine, "wineboot", "-i"], env=env, capture_output=True)
    wineserver = shutil.which("wineserver") or "/usr/lib/wine/wineserver64"
    subprocess.run([wineserver, "--wait"], env=env, capture_output=True)
    return compare(linux_dir, windows_dir, wine, ".exe", env)


def compare(linux_dir, other_dir, runner, suffix, env=None):
    """Runs every case with the Linux build and with the other build, through `runner`; 1 if any differs."""
    env = env or dict(os.environ)
    windows_dir, wine = other_dir, runner
    work = os.path.join(windows_dir, "compare-test")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    for name, data in inputs().items():
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)
    shutil.copytree(os.path.join(ROOT, "tests", "data"), os.path.join(work, "data"))

    names = ("colorrank", "colorrank-legend", "colorrank-paint")
    linux = tuple(f"'{linux_dir}/{name}'" for name in names)
    windows = tuple(f"'{wine}' '{windows_dir}/{name}{suffix}'" for name in names)
    passed = failed = 0
    for command in cases():
        expected = run(command, *linux, env, work)
        actual = run(command, *windows, env, work)
        if suffix and actual[2].startswith("wine: Unhandled"):
            # Wine itself faults now and then under load; a fault of the program's own comes back.
            print(f"retried {command}: {actual[2].strip()}", flush=True)
            actual = run(command, *windows, env, work)
        problems = []
        if actual[0] != expected[0]:
            problems.append(f"status {actual[0]}, on Linux {expected[0]}")
        if actual[1] != expected[1]:
            problems.append(f"{len(actual[1])} bytes on standard output, on Linux {len(expected[1])} "
                            f"(first difference at byte "
                            f"{next((i for i, (a, b) in enumerate(zip(actual[1], expected[1])) if a != b), min(len(actual[1]), len(expected[1])))})")
        if actual[2] != expected[2]:
            problems.append(f"message {actual[2]!r}, on Linux {expected[2]!r}")
        if problems:
            failed += 1
            print(f"FAILED  {command}: " + "; ".join(problems), flush=True)
        else:
            passed += 1
            print(f"ok      {command}", flush=True)
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


sys.exit(main())
