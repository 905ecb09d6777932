#!/usr/bin/env python3
"""Draws the program's main icon (32 x 32, 16 colours: a share folder with a
down and an up arrow) and writes it as tftpserver.xpm (embedded by the Qt
build) tftpserver.ico (4 bits per pixel, for a Windows resource script) and
tftpserver-32.png, -64.png and -128.png (the 32 x 32 picture, its pixels
doubled and quadrupled: the desktop entry's icon in the hicolor theme, whose
software centres want 64 x 64 at least). Run it again after changing the drawing; both outputs are kept in the tree."""
import os
import struct
import zlib

W = H = 32
# Index 0 is transparent. At most 16 entries.
PALETTE = [
    None,            # . transparent
    (0, 0, 0),       # k outline
    (255, 204, 51),  # y folder
    (204, 153, 0),   # d folder shade
    (255, 255, 153), # l folder light
    (0, 128, 0),     # g down arrow (download)
    (0, 200, 0),     # G down arrow light
    (0, 0, 192),     # b up arrow (upload)
    (64, 128, 255),  # B up arrow light
    (255, 255, 255), # w white
]
KEYS = ".kydlgGbBw"

img = [[0] * W for _ in range(H)]

def rect(x0, y0, x1, y1, c):
    for y in range(y0, y1 + 1):
        for x in range(x0, x1 + 1):
            img[y][x] = c

def outline(x0, y0, x1, y1, c):
    for x in range(x0, x1 + 1):
        img[y0][x] = img[y1][x] = c
    for y in range(y0, y1 + 1):
        img[y][x0] = img[y][x1] = c

# Folder: tab, back, front.
rect(2, 9, 12, 12, 3); outline(2, 9, 12, 12, 1)
rect(2, 12, 29, 28, 3); outline(2, 12, 29, 28, 1)
rect(3, 15, 28, 27, 2)
for x in range(3, 29):
    img[14][x] = 1
    img[15][x] = 4

def arrow(cx, top, bottom, down, dark, light):
    # Shaft three pixels wide, head seven wide, pointing down or up.
    head = 4
    if down:
        rect(cx - 1, top, cx + 1, bottom - head, dark)
        for i in range(head):
            y = bottom - head + 1 + i
            rect(cx - 3 + i, y, cx + 3 - i, y, dark)
        for y in range(top, bottom - head + 1):
            img[y][cx - 1] = light
    else:
        rect(cx - 1, top + head, cx + 1, bottom, dark)
        for i in range(head):
            y = top + i
            rect(cx - i, y, cx + i, y, dark)
        for y in range(top + head, bottom + 1):
            img[y][cx - 1] = light

arrow(11, 1, 24, True, 5, 6)
arrow(21, 4, 26, False, 7, 8)

here = os.path.dirname(os.path.abspath(__file__))

# XPM
lines = ['/* XPM */', 'static const char *tftpserver[] = {',
         '"%d %d %d 1",' % (W, H, len(PALETTE))]
for key, col in zip(KEYS, PALETTE):
    lines.append('"%s c %s",' % (key, 'None' if col is None else '#%02X%02X%02X' % col))
for y in range(H):
    lines.append('"' + ''.join(KEYS[c] for c in img[y]) + '"' + (',' if y < H - 1 else ''))
lines.append('};')
with open(os.path.join(here, 'tftpserver.xpm'), 'w') as f:
    f.write('\n'.join(lines) + '\n')

# ICO: one 32x32 4-bpp DIB, 16-entry palette, bottom-up XOR bitmap, AND mask.
pal = b''.join(struct.pack('<BBBB', b, g, r, 0) for (r, g, b) in
               [(0, 0, 0) if c is None else c for c in PALETTE] +
               [(0, 0, 0)] * (16 - len(PALETTE)))
xor = b''
for y in reversed(range(H)):
    row = img[y]
    xor += bytes((row[x] << 4) | row[x + 1] for x in range(0, W, 2))
mask = b''
for y in reversed(range(H)):
    bits = 0
    for x in range(W):
        bits = (bits << 1) | (1 if img[y][x] == 0 else 0)
    mask += struct.pack('>I', bits)
header = struct.pack('<IiiHHIIiiII', 40, W, H * 2, 1, 4, 0, len(xor) + len(mask), 0, 0, 16, 0)
dib = header + pal + xor + mask
ico = struct.pack('<HHH', 0, 1, 1) + struct.pack('<BBBBHHII', W, H, 16, 0, 1, 4, len(dib), 22) + dib
with open(os.path.join(here, 'tftpserver.ico'), 'wb') as f:
    f.write(ico)

# PNG: 8-bit RGBA, each pixel repeated SCALE times across and down.
def png(scale):
    raw = b''
    for y in range(H * scale):
        row = img[y // scale]
        raw += b'\0' + b''.join(
            bytes((0, 0, 0, 0)) if row[x // scale] == 0 else bytes(PALETTE[row[x // scale]] + (255,))
            for x in range(W * scale))
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', W * scale, H * scale, 8, 6, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))

for scale in (1, 2, 4):
    with open(os.path.join(here, 'tftpserver-%d.png' % (W * scale)), 'wb') as f:
        f.write(png(scale))
