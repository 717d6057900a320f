#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into tests/fuzz/corpus/<target>/.

The files are committed; run this again only when the wire format changes.
fuzz_dispatcher: one byte that sets how much the read buffer already holds
(g_readCount = byte * 131 % 32769), then one message as the device sends it.
fuzz_unpack7: packed wire bytes.
"""
import os
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
READ_BUFFER_SIZE = 32768
MAX_COUNT = 16383  # what the 14-bit count field allows


def crc32(data):
    return ~zlib.crc32(bytes(data)) & 0xFFFFFFFF  # no final inversion on the wire


def encode35(value):
    return [(value >> shift) & 0x7F for shift in (0, 7, 14, 21)] + [(value >> 28) & 0x0F]


def encode14(value):
    return [value & 0x7F, (value >> 7) & 0x7F]


def pack7(data):
    out = []
    for g in range(0, len(data), 7):
        group = data[g:g + 7]
        header = 0
        for i, b in enumerate(group):
            if b & 0x80:
                header |= 0x40 >> i
        out.append(header)
        out.extend(b & 0x7F for b in group)
    return out


def read_reply(data, sub=0x30, corrupt=False):
    crc = crc32(data) ^ (1 if corrupt else 0)
    return [0xF0, 0x52, 0x00, 0x00, 0x60, 0x04, sub, 0x00, 0x00] + encode14(len(data)) + pack7(data) + \
        encode35(crc) + [0xF7]


def fill_byte(count):
    """The first byte that leaves g_readCount as close below `count` as it gets."""
    return max((b for b in range(256) if b * 131 % (READ_BUFFER_SIZE + 1) <= count),
               key=lambda b: b * 131 % (READ_BUFFER_SIZE + 1))


def pattern(n):
    return [(i * 37 + 0x80) & 0xFF for i in range(n)]


def dispatcher_seeds():
    version = list(b"1.10")
    largest = pattern(MAX_COUNT)
    start = fill_byte(READ_BUFFER_SIZE - MAX_COUNT)
    return {
        "identity-reply": [0] + [0xF0, 0x7E, 0x00, 0x06, 0x02, 0x52, 0x72, 0x00, 0x07, 0x00] + list(b"1000") + [0xF7],
        "identity-reply-model-8": [0] + [0xF0, 0x7E, 0x00, 0x06, 0x02, 0x52, 0x72, 0x00, 0x08, 0x00] + list(b"1000") +
        [0xF7],
        "device-identity-request": [0, 0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7],
        "status-ok": [0, 0xF0, 0x52, 0x00, 0x00, 0x00, 0x00, 0xF7],
        "status-not-update-mode": [0, 0xF0, 0x52, 0x00, 0x00, 0x00, 0x0B, 0xF7],
        "ok-reply": [0, 0xF0, 0x52, 0x00, 0x00, 0x02, 0xF7],
        "device-command": [0, 0xF0, 0x52, 0x00, 0x00, 0x01, 0xF7],
        "read-reply-version": [0] + read_reply(version),
        "read-reply-bad-crc": [0] + read_reply(version, corrupt=True),
        "read-reply-other-sub": [0] + read_reply(version, sub=0x31),
        "read-reply-six-bytes": [0] + read_reply(pattern(6)),
        # The greatest count the field allows, into an empty buffer and behind
        # as much as still leaves room for it.
        "read-reply-largest": [0] + read_reply(largest),
        "read-reply-largest-behind-data": [start] + read_reply(largest),
        # Cut short: the CRC field and the end byte missing, then only the header.
        "read-reply-cut": [0] + read_reply(version)[:-6],
        "read-reply-header-only": [0, 0xF0, 0x52, 0x00, 0x00, 0x60, 0x04, 0x30, 0xF7],
        "shortest": [0, 0xF0, 0xF7],
    }


def unpack7_seeds():
    seeds = {}
    for n in (0, 1, 6, 7, 8, 13, 14, 256, MAX_COUNT):
        seeds["packed-%d" % n] = pack7(pattern(n))
    for m in (1, 2, 8, 9, 15, 16, 17):  # every length of a last group, and none
        seeds["wire-%d" % m] = [0x7F if i % 8 == 0 else i & 0x7F for i in range(m)]
    return seeds


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(bytes(data))


if __name__ == "__main__":
    write("fuzz_dispatcher", dispatcher_seeds())
    write("fuzz_unpack7", unpack7_seeds())
