#!/usr/bin/env python3
"""The HII checksum of TAVLNX_64, written independently: prints it for a file."""
import sys


def reflect(v, n):
    return int(format(v & ((1 << n) - 1), "0%db" % n)[::-1], 2)


def table():
    out = []
    for i in range(256):
        t = reflect(i, 8) << 24
        for _ in range(8):
            high = t >> 31
            t = (t << 1) & 0xFFFFFFFFFFFFFFFF
            if high:
                t ^= 0x04C11DB7
        out.append(reflect(t & 0xFFFFFFFF, 32))
    return out


def checksum(data):
    tab, c = table(), 0xFFFFFFFF
    for b in data:
        c = tab[(c ^ b) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFF


if __name__ == "__main__":
    with open(sys.argv[1], "rb") as f:
        print("%08x" % checksum(f.read()))
