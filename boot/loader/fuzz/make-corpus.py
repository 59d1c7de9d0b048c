#!/usr/bin/env python3
"""Writes the seed inputs of the loader_disk fuzz target: starts of disk images whose
tables all lie in the first sectors (the rest of the disk reads as zeros). Run it again
after changing a seed here; the files it writes are committed."""
import os
import struct
import sys
import uuid

SECTOR = 512
UFS = uuid.UUID("516E7CB6-6ECF-11D6-8FF8-00022D09712B").bytes_le
BASIC = uuid.UUID("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7").bytes_le
EFI = uuid.UUID("C12A7328-F81F-11D2-BA4B-00A0C93EC93B").bytes_le


def image(sectors):
    return bytearray(SECTOR * sectors)


def mbr_entry(img, base, i, type_, start, size, active=False):
    struct.pack_into("<B3sB3sII", img, base + 446 + 16 * i, 0x80 if active else 0, b"\0" * 3,
                     type_, b"\0" * 3, start, size)
    img[base + 510:base + 512] = b"\x55\xaa"


def gpt(img, table_lba, entries, last_usable=(1 << 33)):
    mbr_entry(img, 0, 0, 0xEE, 1, 0xFFFFFFFF)
    h = SECTOR
    img[h:h + 8] = b"EFI PART"
    struct.pack_into("<IIIIQQQQ16sQII", img, h + 8, 0x00010000, 92, 0, 0, 1, (3 << 31) - 1, 34,
                     last_usable, b"\x11" * 16, table_lba, 128, 128)
    for n, (type_, first, last) in enumerate(entries):
        struct.pack_into("<16s16sQQ", img, 2 * SECTOR + 128 * n, type_, b"\x22" * 16, first, last)


def label(img, sector, parts):
    o = sector * SECTOR
    struct.pack_into("<I", img, o, 0x82564557)
    struct.pack_into("<H", img, o + 138, len(parts))
    for i, (size, off, fstype) in enumerate(parts):
        struct.pack_into("<IIIBBH", img, o + 148 + 16 * i, size, off, 0, fstype, 8, 16)


def seeds():
    # A GPT entry at 2^63 - 1, one past 2^63 and one sound one.
    img = image(3)
    gpt(img, 2, [(UFS, 0x7FFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFFF), (BASIC, 40, 100),
                 (EFI, 0x8000000000000800, 0x8000000000001000)])
    yield "gpt-2pow63", img
    # The entry table at 2^32 + 2, sound entries at sector 2.
    img = image(3)
    gpt(img, (1 << 32) + 2, [(UFS, 40, 100), (BASIC, 101, 200), (EFI, 201, 300)])
    yield "gpt-table-4g", img
    # An entry past the header's last usable sector.
    img = image(3)
    gpt(img, 2, [(UFS, 40, 100), (BASIC, 101, 2000)], last_usable=1000)
    yield "gpt-last-usable", img
    # FAT-16, active Linux, an extended chain whose second link points at 2^32, and a BSD
    # slice whose partition a lies below it and b is empty.
    img = image(42)
    mbr_entry(img, 0, 0, 6, 63, 100)
    mbr_entry(img, 0, 1, 0x83, 200, 100, active=True)
    mbr_entry(img, 0, 2, 5, 30, 100)
    mbr_entry(img, 0, 3, 0xA5, 10, 20)
    mbr_entry(img, 30 * SECTOR, 0, 0x83, 1, 5)
    mbr_entry(img, 30 * SECTOR, 1, 5, 10, 20)
    mbr_entry(img, 40 * SECTOR, 0, 0x0B, 1, 5)
    mbr_entry(img, 40 * SECTOR, 1, 5, (1 << 32) - 30, 20)
    label(img, 11, [(10, 5, 7), (0, 12, 1), (20, 10, 0), (4, 25, 14)])
    yield "mbr-ext-bsd", img
    # The unsliced marker, the label at sector 1.
    img = image(2)
    mbr_entry(img, 0, 3, 0xA5, 0, 50000)
    label(img, 1, [(100, 16, 7), (50, 120, 1), (1 << 31, 0, 0)])
    yield "unsliced", img
    # No signature: a label on the whole disk.
    img = image(2)
    label(img, 1, [(100, 16, 7), (0xFFFFFFFF, 0xFFFFFFF0, 1), (200, 0, 0)])
    yield "bare-label", img


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
    os.makedirs(out, exist_ok=True)
    for name, img in seeds():
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes(img).rstrip(b"\0") or b"\0")


if __name__ == "__main__":
    main()
