#!/usr/bin/env python3
"""Writes vcypher-vectors.txt: the data file's keystream and two records as they stand in the file.

The keystream and the records are computed here from the record layout and the keystream rule alone,
with Python's unbounded integers, so the C++ side is checked against arithmetic it does not share.
Run it again only when the layout or the keystream changes on purpose:

    python3 vcypher.py            # rewrites vcypher-vectors.txt next to this script
"""
import os
import struct

SEED = 17326


def keystream(count):
    state = SEED
    out = bytearray()
    for _ in range(count):
        q = abs(state) // 177 * (1 if state >= 0 else -1)  # truncate toward zero
        r = state - 177 * q
        p = ((171 * r - 2 * q) * 79543) & 0xFFFFFFFF
        low = p & 0xFFFF
        state = low - 0x10000 if low >= 0x8000 else low
        out.append(p & 0xFF)
    return bytes(out)


def scramble(plain):
    return bytes(b ^ k for b, k in zip(plain, keystream(len(plain))))


def put(buf, offset, fmt, *values):
    struct.pack_into(fmt, buf, offset, *values)


def sample_data():
    """A data block as it stands in the file before scrambling: big-endian words where the layout says
    so, every other multi-byte field little-endian (the host order of our machines)."""
    d = bytearray(4096)
    put(d, 0, ">H", 12)                      # version
    put(d, 2, "<H", 0xA55A)                  # pad0, host order
    d[4:4 + 5] = b"abcde"                    # aBuffer
    put(d, 232, ">II", 1700000000, 1700007200)  # maintenance start, end
    put(d, 240, "<H", 0x0102)                # maintenance reserved, host order
    put(d, 242, ">H", 0x0004)                # maintenance dayOfWeek
    d[244:248] = bytes([2, 30, 4, 45])       # start/end hour and minute
    # users[0] at 248: admin "ada"
    d[248] = 1
    d[252:268] = bytes(range(1, 17))         # uuid
    d[268:268 + 3] = b"ada"
    d[300:304] = b"   0"                     # password type
    d[632] = 3                               # ardInfoField
    put(d, 634, "<H", 1)                     # inMaintenanceMode, host order: 01 00
    d[652] = 1                               # hideThawedIcon
    put(d, 656, "<I", 0x11223344)            # unused, host order
    put(d, 660, ">I", 0xCAFEF00D)            # reserved
    put(d, 672, ">I", 1)                     # bootHow: 00 00 00 01
    put(d, 676, ">H", 3)                     # howManyTimes
    d[679] = 1                               # policyInUse
    put(d, 680, ">I", 0x01020304)            # reserved
    put(d, 684, ">I", 0x05060708)            # reserved
    d[705] = 1                               # scriptHasRun
    put(d, 712, ">I", 2048)                  # sizeOfUserKV
    put(d, 720, ">I", 4096)                  # globalKVSize
    put(d, 724, ">I", 77)                    # logSpaceSize
    put(d, 728, ">H", 1)                     # numberOfUsers
    d[731] = 1                               # invalidVolumes
    put(d, 732, ">I", 0x89ABCDEF)            # sex
    # volume[0] at 736: "Macintosh HD" on disk0s2
    d[736:736 + 12] = b"Macintosh HD"
    d[772:772 + 7] = b"disk0s2"
    d[782] = 1                               # pdb_drive
    d[783] = 1                               # pdb_volume
    d[784] = 1                               # isFrozen
    d[785:801] = bytes(range(0xA0, 0xB0))    # uuid
    d[2686] = 1                              # hasGlbKeepvault
    # userKeepvault[0] at 2688: "ada", 500 MB; the last slot's size word at 3836 is swapped too
    d[2688:2688 + 3] = b"ada"
    put(d, 2720, ">I", 500)
    put(d, 3836, ">I", 0x00010203)
    return bytes(d)


def sample_schedule():
    s = bytearray(8192)
    put(s, 0, ">H", 12)                      # version
    put(s, 2, "<H", 0x0BAD)                  # reserved0, host order
    put(s, 4, ">H", 2)                       # numberOfSchedules
    for i, (warning, days, name) in enumerate([(15, 0x0004, b"nightly"), (999, 0x00FE, b"weekend")]):
        item = 8 + 576 * i
        put(s, item, ">H", warning)          # warningMinutes
        put(s, item + 2, ">H", days)         # dayOfWeek
        s[item + 4:item + 8] = bytes([2, 30, 4, 45])
        s[item + 8] = 1                      # active
        s[item + 9] = i                      # onceOnly
        s[item + 16:item + 32] = bytes([0x40 + i] * 16)  # uuid
        s[item + 32:item + 32 + len(name)] = name
        s[item + 64:item + 64 + 5] = b"hello"
        s[item + 320:item + 320 + 6] = b"run.sh"
    # the last slot's warningMinutes is swapped even when unused
    put(s, 8 + 576 * 9, ">H", 0x0102)
    return bytes(s)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    lines = [
        "# Written by vcypher.py; do not edit. name, length, bytes in hex.",
        "key 1200 " + keystream(1200).hex(),
        "data 4096 " + scramble(sample_data()).hex(),
        "schedule 8192 " + scramble(sample_schedule()).hex(),
    ]
    with open(os.path.join(here, "vcypher-vectors.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
