#!/usr/bin/env python3
"""qmp.py SOCKET OUT: waits for qemu's QMP socket, writes query-pci's answer to OUT (JSON)
and lets the stopped machine run (cont); the host clock at that moment (power-on) goes to
power_on beside OUT."""
import json
import os
import socket
import sys
import time


def main():
    path, out = sys.argv[1], sys.argv[2]
    deadline = time.time() + 30
    s = None
    while time.time() < deadline:
        try:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(path)
            break
        except OSError:
            s.close()
            s = None
            time.sleep(0.05)
    if s is None:
        return 1
    f = s.makefile("rw")

    def command(name):
        f.write(json.dumps({"execute": name}) + "\n")
        f.flush()
        while True:
            reply = json.loads(f.readline())
            if "return" in reply or "error" in reply:
                return reply

    json.loads(f.readline())  # greeting
    command("qmp_capabilities")
    pci = command("query-pci")
    with open(out, "w") as o:
        json.dump(pci.get("return", []), o, indent=1)
    command("cont")
    with open(os.path.join(os.path.dirname(out) or ".", "power_on"), "w") as o:
        o.write(f"{time.time():.3f}\n")
    s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
