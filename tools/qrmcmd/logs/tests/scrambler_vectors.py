# The scrambler's steps, written apart from the program, over 20 words.
import sys


def scramble(words, seed, mask):
    state, out = seed, []
    for w in words:
        out.append(w ^ state)
        for _ in range(32):
            bit = ((w ^ state) >> 31) & 1
            state = (((state ^ mask) if bit else state) << 1 | bit) & 0xFFFFFFFF
            w = (w << 1) & 0xFFFFFFFF
    return out


seed, mask = int(sys.argv[1], 0), int(sys.argv[2], 0)
words = [(i * 0x9E3779B9 + 0x1234) & 0xFFFFFFFF for i in range(20)]
print(" ".join("%08x" % w for w in scramble(words, seed, mask)))
