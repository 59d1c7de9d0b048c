#!/usr/bin/env python3
"""Decodes an NVAR store image: one line per valid variable with its name,
GUID, attributes and current data, tab-separated (data in hexadecimal).

usage: nvar_decode.py IMAGE [POLARITY]   (POLARITY 0: erased bytes are 0x00)
"""
import struct
import sys


def decode(img, polarity=1):
    erased = 0xFF if polarity else 0x00
    none = 0xFFFFFF if polarity else 0
    end = len(img)

    def name_size(pos, flags, rec_end):
        unit = 1 if flags & 2 else 2
        q = pos
        while q + unit <= rec_end:
            if img[q:q + unit] == b"\0" * unit:
                return q + unit - pos
            q += unit
        return 0

    def header(p, limit):
        if p < 0 or p + 10 > limit:
            return None
        sig, size = struct.unpack_from("<IH", img, p)
        nxt = img[p + 6] | img[p + 7] << 8 | img[p + 8] << 16
        return sig, size, nxt, img[p + 9]

    def is_record(p, limit):
        h = header(p, limit)
        if not h:
            return False
        sig, size, nxt, flags = h
        if sig != 0x5241564E or flags == erased or flags & 0x70:
            return False
        if size in (0xFFFF if polarity else 0,) or size < 11 or p + size > limit:
            return False
        if nxt != none and nxt >= limit:
            return False
        if flags & 8:
            return True
        at = p + 10 + (16 if flags & 4 else 1)
        return at < p + size and name_size(at, flags, p + size) > 0

    def next_pos(p, limit):
        if p >= limit:
            return None
        q = p
        if is_record(p, limit):
            q = p + header(p, limit)[1]
            if q >= limit:
                return None
            if is_record(q, limit):
                return q
        for r in range(q + 1, min(q + 257, limit)):
            if is_record(r, limit):
                return r
        return None

    # The end of records: after the last record of the walk from the start.
    if not is_record(0, end):
        return []
    p, last = 0, 0
    while p is not None:
        last, p = p, next_pos(p, end)
    limit = last + header(last, end)[1]

    out = []
    p = 0
    while p is not None:
        sig, size, nxt, flags = header(p, limit)
        if (flags & 0x80) == (erased & 0x80) and not flags & 8:
            at = p + 10
            if flags & 4:
                guid = img[at:at + 16]
                at += 16
            else:
                g = end - 16 * (img[at] + 1)
                guid = img[g:g + 16] if g >= 0 else None
                at += 1
            n = name_size(at, flags, p + size)
            raw = img[at:at + n]
            name = raw[:-1].decode("latin-1") if flags & 2 else raw[:-2].decode("utf-16-le", "replace")
            data = img[at + n:p + size]
            c = p
            while True:
                cn = header(c, limit)[2]
                if cn in (none, 0) or c + cn >= limit or not is_record(c + cn, limit):
                    break
                c += cn
            if c != p:
                data = img[c + 10:c + header(c, limit)[1]]
            if guid is not None:
                d1, d2, d3 = struct.unpack_from("<IHH", guid)
                text = "%08x-%04x-%04x-%s-%s" % (d1, d2, d3, guid[8:10].hex(), guid[10:16].hex())
                out.append((name, text, 3 | (4 if flags & 1 else 0), data.hex()))
        p = next_pos(p, limit)
    return out


if __name__ == "__main__":
    with open(sys.argv[1], "rb") as f:
        image = f.read()
    for name, guid, attrs, data in decode(image, int(sys.argv[2]) if len(sys.argv) > 2 else 1):
        print("%s\t%s\t%d\t%s" % (name, guid, attrs, data))
