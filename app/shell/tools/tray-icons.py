#!/usr/bin/env python3
"""Draws the four tray images (32 x 32 RGBA PNG) into icons/: a blue cloud
with a round badge at its lower right. Run from app/shell: tools/tray-icons.py"""
import math
import struct
import zlib

SIZE = 32
SS = 8  # samples per pixel along each axis

BLUE = (59, 130, 246)
GREY = (148, 163, 184)
BADGES = {
    'error': (220, 38, 38),
    'syncing': (37, 99, 235),
    'paused': (100, 116, 139),
    'synced': (22, 163, 74),
}


def in_circle(x, y, cx, cy, r):
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_cloud(x, y):
    return (in_circle(x, y, 10, 17, 6) or in_circle(x, y, 17, 12, 8) or in_circle(x, y, 24, 17, 5.5)
            or (4 <= x <= 28.5 and 17 <= y <= 23 and not (x < 10 and y > 17 and not in_circle(x, y, 10, 17, 6))))


BX, BY, BR = 23.5, 23.5, 8.0


def seg_dist(x, y, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(x - ax - t * dx, y - ay - t * dy)


def in_glyph(kind, x, y):
    if kind == 'synced':
        return min(seg_dist(x, y, 19.5, 23.8, 22.5, 26.8), seg_dist(x, y, 22.5, 26.8, 27.8, 20.5)) <= 1.2
    if kind == 'error':
        return (abs(x - BX) <= 1.1 and 18.8 <= y <= 24.6) or in_circle(x, y, BX, 27.2, 1.2)
    if kind == 'paused':
        return (abs(x - (BX - 2)) <= 1.0 or abs(x - (BX + 2)) <= 1.0) and abs(y - BY) <= 3.6
    if kind == 'syncing':
        r = math.hypot(x - BX, y - BY)
        a = math.degrees(math.atan2(y - BY, x - BX)) % 360
        ring = 3.0 <= r <= 4.8 and not (60 <= a <= 100 or 240 <= a <= 280)
        # arrow heads at the ends of the two arcs
        head1 = tri(x, y, (BX + 1.2, BY + 5.8), (BX + 4.6, BY + 3.2), (BX + 4.8, BY + 6.6))
        head2 = tri(x, y, (BX - 1.2, BY - 5.8), (BX - 4.6, BY - 3.2), (BX - 4.8, BY - 6.6))
        return ring or head1 or head2
    return False


def tri(x, y, a, b, c):
    def s(p, q, r):
        return (p[0] - r[0]) * (q[1] - r[1]) - (q[0] - r[0]) * (p[1] - r[1])
    d1, d2, d3 = s((x, y), a, b), s((x, y), b, c), s((x, y), c, a)
    neg = d1 < 0 or d2 < 0 or d3 < 0
    pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (neg and pos)


def sample(kind, x, y):
    """RGBA of one sample point, straight alpha."""
    if in_circle(x, y, BX, BY, BR):
        if in_glyph(kind, x, y):
            return (255, 255, 255, 255)
        if in_circle(x, y, BX, BY, BR - 1.2):
            return BADGES[kind] + (255,)
        return (255, 255, 255, 255)  # a thin white rim parts badge and cloud
    if in_cloud(x, y):
        return (GREY if kind == 'paused' else BLUE) + (255,)
    return (0, 0, 0, 0)


def render(kind):
    rows = []
    for py in range(SIZE):
        row = bytearray([0])
        for px in range(SIZE):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SS):
                for sx in range(SS):
                    r, g, b, a = sample(kind, px + (sx + 0.5) / SS, py + (sy + 0.5) / SS)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = SS * SS
            alpha = acc[3] / n
            if acc[3] > 0:
                row += bytes([round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]), round(alpha)])
            else:
                row += bytes([0, 0, 0, 0])
        rows.append(bytes(row))
    raw = b''.join(rows)

    def chunk(tag, data):
        return struct.pack('>I', len(data)) + tag + data + struct.pack('>I', zlib.crc32(tag + data) & 0xffffffff)

    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', SIZE, SIZE, 8, 6, 0, 0, 0))
            + chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))


for kind in BADGES:
    with open(f'icons/{kind}.png', 'wb') as f:
        f.write(render(kind))
