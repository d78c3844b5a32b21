"""The installer's own pictures, made from the program's icon (app.ico): the
tall one of the welcome and finish pages (164 x 314) and the header's
(150 x 57), both 24-bit BMP, the icon on Klimora's window colour #0b1220.
Standard library only. Usage: installer_pictures.py app.ico wizard.bmp header.bmp"""
import struct
import sys

BACKGROUND = (0x0B, 0x12, 0x20)


def largest_icon(path):
    """The largest 32-bit image of the icon file as rows of (r, g, b, a), top row first."""
    data = open(path, "rb").read()
    count = struct.unpack_from("<HHH", data, 0)[2]
    best = None
    for i in range(count):
        w, h, _, _, _, bits, size, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
        w, h = w or 256, h or 256
        if bits == 32 and data[offset:offset + 4] == b"(\0\0\0" and (best is None or w > best[0]):
            best = (w, h, offset)
    if best is None:
        raise SystemExit("app.ico has no 32-bit image")
    w, h, offset = best
    pixels = offset + struct.unpack_from("<I", data, offset)[0]
    rows = []
    for y in range(h):
        row = []
        start = pixels + (h - 1 - y) * w * 4  # stored bottom row first
        for x in range(w):
            b, g, r, a = data[start + 4 * x:start + 4 * x + 4]
            row.append((r, g, b, a))
        rows.append(row)
    return rows


def picture(width, height, icon, scale, left, top):
    canvas = [[BACKGROUND] * width for _ in range(height)]
    for y, row in enumerate(icon):
        for x, (r, g, b, a) in enumerate(row):
            mixed = tuple((c * a + bg * (255 - a)) // 255 for c, bg in zip((r, g, b), BACKGROUND))
            for dy in range(scale):
                for dx in range(scale):
                    py, px = top + y * scale + dy, left + x * scale + dx
                    if 0 <= py < height and 0 <= px < width:
                        canvas[py][px] = mixed
    return canvas


def write_bmp(path, canvas):
    height, width = len(canvas), len(canvas[0])
    stride = (width * 3 + 3) & ~3
    body = bytearray()
    for row in reversed(canvas):
        line = bytearray()
        for r, g, b in row:
            line += bytes((b, g, r))
        body += line + b"\0" * (stride - len(line))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(body), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(body), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + body)


def main():
    icon_path, wizard, header = sys.argv[1:4]
    icon = largest_icon(icon_path)
    size = len(icon)
    write_bmp(wizard, picture(164, 314, icon, 2, (164 - 2 * size) // 2, 60))
    write_bmp(header, picture(150, 57, icon, 1, 150 - size - 6, (57 - size) // 2))


if __name__ == "__main__":
    main()
