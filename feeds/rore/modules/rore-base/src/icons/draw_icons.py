#!/usr/bin/python3
"""Draws the web interface's icons (32x32 RGBA PNGs, plus the 1x1 probe GIF)
into the given directory. Run by hand when an icon changes; the output is
kept in the tree under files/www/rore-static/resources/icons."""
import math
import os
import struct
import sys
import zlib

W = H = 32


class Canvas:
    def __init__(self):
        self.px = [[(0, 0, 0, 0)] * W for _ in range(H)]

    def put(self, x, y, c, a=1.0):
        if 0 <= x < W and 0 <= y < H:
            r, g, b = c
            pr, pg, pb, pa = self.px[y][x]
            na = a + pa / 255 * (1 - a)
            if na <= 0:
                return
            mix = lambda s, d: int((s * a + d * (pa / 255) * (1 - a)) / na)
            self.px[y][x] = (mix(r, pr), mix(g, pg), mix(b, pb), int(na * 255))

    def rect(self, x0, y0, x1, y1, c):
        for y in range(y0, y1):
            for x in range(x0, x1):
                self.put(x, y, c)

    def frame(self, x0, y0, x1, y1, c, w=2):
        self.rect(x0, y0, x1, y0 + w, c)
        self.rect(x0, y1 - w, x1, y1, c)
        self.rect(x0, y0, x0 + w, y1, c)
        self.rect(x1 - w, y0, x1, y1, c)

    def disc(self, cx, cy, r, c):
        for y in range(H):
            for x in range(W):
                d = math.hypot(x + 0.5 - cx, y + 0.5 - cy)
                if d <= r + 0.5:
                    self.put(x, y, c, min(1.0, r + 0.5 - d))

    def arc(self, cx, cy, r, w, a0, a1, c):
        for y in range(H):
            for x in range(W):
                dx, dy = x + 0.5 - cx, cy - (y + 0.5)
                d = math.hypot(dx, dy)
                ang = math.degrees(math.atan2(dy, dx))
                if a0 <= ang <= a1 and abs(d - r) <= w / 2 + 0.5:
                    self.put(x, y, c, min(1.0, w / 2 + 0.5 - abs(d - r)))

    def line(self, x0, y0, x1, y1, c, w=2):
        n = int(max(abs(x1 - x0), abs(y1 - y0)) * 2) + 1
        for i in range(n + 1):
            t = i / n
            self.disc(x0 + (x1 - x0) * t, y0 + (y1 - y0) * t, w / 2, c) if w > 2 else \
                self.rect(int(x0 + (x1 - x0) * t), int(y0 + (y1 - y0) * t),
                          int(x0 + (x1 - x0) * t) + w, int(y0 + (y1 - y0) * t) + w, c)

    def grey(self):
        for y in range(H):
            for x in range(W):
                r, g, b, a = self.px[y][x]
                v = int(0.3 * r + 0.59 * g + 0.11 * b)
                v = 150 + v // 3
                self.px[y][x] = (v, v, v, a // 2 + a // 4)

    def png(self):
        raw = b''.join(b'\0' + bytes(v for p in row for v in p) for row in self.px)
        chunk = lambda t, d: struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
        return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', W, H, 8, 6, 0, 0, 0)) +
                chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))


BLUE, GREEN, GREY, DARK, ORANGE, RED = (40, 100, 170), (60, 150, 60), (150, 150, 150), (60, 60, 60), (220, 130, 30), (190, 50, 50)


def port(c, color):
    c.rect(4, 6, 28, 26, color)
    c.rect(7, 9, 25, 21, (250, 250, 250))
    c.rect(11, 21, 21, 24, (250, 250, 250))
    for i in range(4):
        c.rect(9 + i * 4, 10, 11 + i * 4, 14, DARK)


def ethernet(c):
    port(c, BLUE)


def wifi(c):
    for r in (6, 12, 18):
        c.arc(16, 26, r, 3, 45, 135, BLUE)
    c.disc(16, 25, 2.5, BLUE)


def bridge(c):
    c.rect(2, 10, 12, 22, BLUE)
    c.rect(20, 10, 30, 22, BLUE)
    c.rect(12, 14, 20, 18, DARK)


def switch(c):
    c.rect(2, 8, 30, 24, DARK)
    for i in range(4):
        c.rect(5 + i * 6, 14, 9 + i * 6, 20, GREEN)


def vlan(c):
    port(c, BLUE)
    c.rect(18, 2, 30, 10, ORANGE)
    c.rect(20, 5, 28, 7, (250, 250, 250))


def tunnel(c):
    c.rect(8, 10, 24, 22, BLUE)
    c.disc(8, 16, 6, (90, 140, 200))
    c.disc(24, 16, 6, BLUE)
    c.disc(24, 16, 3, DARK)


def alias(c):
    c.arc(16, 18, 9, 3, 0, 180, BLUE)
    c.line(25, 18, 25, 26, BLUE, 3)
    c.line(20, 22, 25, 27, BLUE, 3)
    c.line(30, 22, 25, 27, BLUE, 3)


def signal(level):
    def draw(c):
        colors = {0: GREY, 1: RED, 2: ORANGE, 3: (200, 190, 40), 4: GREEN}
        for i in range(4):
            h = 6 + i * 6
            col = colors[level] if i < level else (210, 210, 210)
            c.rect(4 + i * 7, 28 - h, 9 + i * 7, 28, col)
        if level < 0:
            c.line(6, 6, 26, 26, RED, 3)
            c.line(26, 6, 6, 26, RED, 3)
    return draw


def favicon(c):
    c.disc(16, 16, 14, BLUE)
    for r in (5, 9):
        c.arc(16, 20, r, 2.5, 40, 140, (250, 250, 250))
    c.disc(16, 20, 2, (250, 250, 250))


icons = {'ethernet': ethernet, 'wifi': wifi, 'bridge': bridge, 'switch': switch, 'vlan': vlan, 'tunnel': tunnel,
         'alias': alias}


def main(out, media=None):
    os.makedirs(out, exist_ok=True)
    for name, fn in icons.items():
        for disabled in (False, True):
            c = Canvas()
            fn(c)
            if disabled:
                c.grey()
            with open(os.path.join(out, name + ('_disabled' if disabled else '') + '.png'), 'wb') as f:
                f.write(c.png())
    for name, color in (('port_up', GREEN), ('port_down', GREY)):
        c = Canvas()
        port(c, color)
        with open(os.path.join(out, name + '.png'), 'wb') as f:
            f.write(c.png())
    for name, level in (('signal-none', -1), ('signal-0', 0), ('signal-0-25', 1), ('signal-25-50', 2),
                        ('signal-50-75', 3), ('signal-75-100', 4)):
        c = Canvas()
        signal(level)(c)
        with open(os.path.join(out, name + '.png'), 'wb') as f:
            f.write(c.png())
    # 1x1 transparent GIF: the login page's HTTPS probe only needs it to load.
    with open(os.path.join(out, 'loading.gif'), 'wb') as f:
        f.write(b'GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00'
                b',\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;')
    if media:
        c = Canvas()
        favicon(c)
        with open(os.path.join(media, 'favicon.png'), 'wb') as f:
            f.write(c.png())


if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None)
