#!/usr/bin/env python3
"""Writes the seed inputs of the qrmcmd_answers fuzz target (answer scripts, see
answers_fuzz.cpp). Run it again after changing a seed here; its files are committed."""
import os
import struct
import sys

MODEL = b"\x00"


def good(data):
    return b"\x01" + struct.pack("<H", len(data)) + data


def check(sense):
    return b"\x02" + bytes([len(sense)]) + sense


def other(status, host, driver):
    return b"\x03" + struct.pack("<BHH", status, host, driver)


def fixed(key, asc, ascq, extra=b"", additional=10):
    return bytes([0x70, 0, key, 0, 0, 0, 0, additional, 0, 0, 0, 0, asc, ascq]) + extra


def seeds():
    # Every operation answered by the model drive.
    yield "model-answers", b""
    # GetInfo: INQUIRY, READ CAPACITY(16), VPD 0x83, VPD 0x00, VPD 0xDB; each one short or
    # claiming more than it carries.
    yield "short-pages", (good(bytes([0, 0, 5, 2, 0xFF]) + b"VREL") + good(b"\x00\x00\x00\x01") +
                          good(bytes([0, 0x83, 0xFF, 0xFF, 1, 3, 0, 0x40]) + b"\x50\x00") +
                          good(bytes([0, 0, 0, 0xFF, 0x00, 0x83])) + good(bytes([0, 0xDB, 0, 0x30]) + b"\xAA" * 8))
    # A power-on attention first, then not ready with a progress indication, then a medium
    # error with sense-key-specific bytes.
    yield "fixed-sense", (check(fixed(6, 0x29, 0)) + check(fixed(2, 4, 4, b"\x00\x80\x40\x00")) +
                          check(fixed(3, 0x11, 0, b"\x00\x80\x00\x10", additional=0xF4)) + check(b"\x70\x00"))
    # Descriptor sense: an information and a progress descriptor, then one whose length runs
    # past the sense bytes.
    yield "descriptor-sense", (check(bytes([0x72, 2, 4, 4, 0, 0, 0, 20]) + bytes([0, 10, 0x80, 0]) + b"\x00" * 8 +
                                     bytes([0x0A, 6, 0, 0, 0, 0x40, 0, 0])) +
                               check(bytes([0x72, 5, 0x24, 0, 0, 0, 0, 0xFF, 0x0A, 0xF0])) + check(b"\x73"))
    # GetState and TestUnit: TEST UNIT READY, LOG SENSE 0x34 with parameters that run past
    # the page, MODE SENSE(10) whose block descriptors claim the whole buffer.
    yield "state-pages", (good(b"") + good(bytes([0x34, 0, 0, 0x7C]) + bytes([0, 1, 0, 0xF0]) + b"\x11" * 16) +
                          good(bytes([0, 0x0E, 0, 0, 0, 0, 0xFF, 0xF0]) + b"\x00" * 8))
    # Transport outcomes: busy, a host error, a driver error with sense.
    yield "outcomes", other(0x08, 0, 0) + other(0, 0x07, 0) + other(2, 0, 0x08) + MODEL + other(0x18, 0, 0)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in seeds():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
