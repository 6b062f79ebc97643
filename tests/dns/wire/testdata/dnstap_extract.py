#!/usr/bin/env python3
"""Writes the query and response messages of a kdig dnstap file (-E) to
<prefix>_query.bin and <prefix>_response.bin.

A dnstap file is a Frame Streams file of protobuf `Dnstap` messages; each
carries a `Message` (field 14) whose field 10 is the query and field 14 the
response, as DNS wire bytes."""
import struct
import sys


def varint(buf, pos):
    value, shift = 0, 0
    while True:
        b = buf[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value, pos


def fields(buf):
    pos = 0
    while pos < len(buf):
        key, pos = varint(buf, pos)
        number, kind = key >> 3, key & 7
        if kind == 0:
            value, pos = varint(buf, pos)
        elif kind == 1:
            value, pos = buf[pos:pos + 8], pos + 8
        elif kind == 2:
            size, pos = varint(buf, pos)
            value, pos = buf[pos:pos + size], pos + size
        elif kind == 5:
            value, pos = buf[pos:pos + 4], pos + 4
        else:
            raise ValueError("unsupported protobuf wire type %d" % kind)
        yield number, value


def frames(data):
    pos = 0
    while pos + 4 <= len(data):
        (size,) = struct.unpack_from(">I", data, pos)
        pos += 4
        if size == 0:  # control frame: its own length follows
            (size,) = struct.unpack_from(">I", data, pos)
            pos += 4 + size
            continue
        yield data[pos:pos + size]
        pos += size


def main():
    tap, prefix = sys.argv[1], sys.argv[2]
    found = {}
    for frame in frames(open(tap, "rb").read()):
        for number, value in fields(frame):
            if number != 14:
                continue
            for inner, data in fields(value):
                if inner == 10:
                    found["query"] = data
                elif inner == 14:
                    found["response"] = data
    for name, data in found.items():
        with open("%s_%s.bin" % (prefix, name), "wb") as out:
            out.write(data)
    if "response" not in found:
        sys.exit("no response in " + tap)


if __name__ == "__main__":
    main()
