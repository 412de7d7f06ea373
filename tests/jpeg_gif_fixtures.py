"""Writes the JPEG and GIF files the end-to-end tests read, into the current folder, with Pillow and
ImageMagick, and beside each NAME.jpg or NAME.gif the samples Pillow decodes from it: NAME.ppm (NAME.pgm
for gray JPEG), and for a GIF NAME.indexes.pgm, the palette indexes of its first frame; and cmyk.jpeg.

usage: python3 jpeg_gif_fixtures.py (Debian's python3-pil and imagemagick)"""
import subprocess

from PIL import Image

# A mask of a few classes with diagonal and curved edges, of a size that is no whole number of blocks
# (45 x 29), so that edges, subsampling and the last partial blocks all count.
COLOURS = [(128, 64, 128), (244, 35, 232), (70, 70, 70), (220, 20, 60), (0, 0, 142), (250, 170, 30)]
mask = Image.new("RGB", (45, 29))
for y in range(29):
    for x in range(45):
        k = (x + 2 * y) // 13 % 4 if (x - 30) ** 2 + (y - 14) ** 2 > 64 else 4 + (x + y) % 2
        mask.putpixel((x, y), COLOURS[k])
mask.save("mask.ppm")
second = mask.transpose(Image.Transpose.ROTATE_180)
second.save("second.ppm")


def decoded(name):
    with Image.open(name) as im:
        (im.convert("L") if im.mode == "L" else im.convert("RGB")).save(
            name.rsplit(".", 1)[0] + (".pgm" if im.mode == "L" else ".ppm"))
        if name.endswith(".gif"):
            assert im.mode == "P", name
            Image.frombytes("L", im.size, im.tobytes()).save(name[:-4] + ".indexes.pgm")


def magick(*args):
    subprocess.run(["convert", *args], check=True)


for progressive in (False, True):
    kind = "progressive" if progressive else "baseline"
    mask.convert("L").save(f"gray-{kind}-pillow.jpg", quality=90, progressive=progressive)
    magick("mask.ppm", "-colorspace", "Gray", "-quality", "90", "-interlace",
           "JPEG" if progressive else "None", f"gray-{kind}-im.jpg")
    for subsampling, factor, name in ((0, "1x1", "444"), (1, "2x1", "422"), (2, "2x2", "420")):
        mask.save(f"{name}-{kind}-pillow.jpg", quality=90, progressive=progressive, subsampling=subsampling)
        magick("mask.ppm", "-quality", "90", "-sampling-factor", factor, "-interlace",
               "JPEG" if progressive else "None", f"{name}-{kind}-im.jpg")

few = mask.quantize(6)
few.save("plain-pillow.gif", interlace=False)
few.save("interlaced-pillow.gif", interlace=True)
few.save("transparent-pillow.gif", interlace=False, transparency=2)  # GIF89a, with a control extension
few.save("frames-pillow.gif", save_all=True, append_images=[second.quantize(6)], interlace=False)
magick("mask.ppm", "-interlace", "None", "plain-im.gif")
magick("mask.ppm", "-interlace", "GIF", "interlaced-im.gif")
magick("mask.ppm", "second.ppm", "-interlace", "None", "frames-im.gif")

# The first image with a table of its own, the file with none: the global table moved into the image.
with open("plain-pillow.gif", "rb") as f:
    gif = bytearray(f.read())
flags = gif[10]
assert flags & 0x80
table_bytes = 3 << ((flags & 7) + 1)
table = gif[13:13 + table_bytes]
rest = gif[13 + table_bytes:]
at = rest.index(b",")  # the image descriptor, after any extensions
rest[at + 9] = 0x80 | (flags & 7)
local = gif[:10] + bytes([flags & 0x70]) + gif[11:13] + rest[:at + 10] + table + rest[at + 10:]
with open("local-pillow.gif", "wb") as f:
    f.write(local)

# Refused: ink, not light (a name of its own, as no samples are decoded from it).
Image.new("CMYK", (9, 5), (10, 20, 30, 40)).save("cmyk.jpeg")

for name in subprocess.run(["sh", "-c", "ls *.jpg *.gif"], capture_output=True, text=True,
                           check=True).stdout.split():
    decoded(name)
