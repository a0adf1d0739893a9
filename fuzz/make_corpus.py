#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: a few well-formed inputs of each kind, and a few near misses.

    python3 fuzz/make_corpus.py     (rewrites fuzz/corpus/*)
"""
import json
import pathlib
import shutil

HERE = pathlib.Path(__file__).resolve().parent
HEADER = [0x00, 0x20, 0x63, 0x0F]
IDLE, IDENTIFYING, READ_ALL, UPGRADE = range(4)


def checksum(body):
    return sum(body) & 0x7F


def reply(product, command, sub, payload):
    """SysEx data of a reply, without F0 and F7."""
    body = [command | 0x40, sub] + payload
    return HEADER + [product] + body + [checksum(body)]


def pack32(word):
    return [word & 0x0F, (word >> 4) & 0x7F, (word >> 11) & 0x7F, (word >> 18) & 0x7F, (word >> 25) & 0x7F]


def info_reply(product, code, major=1, minor=2):
    payload = [0x00, minor, major, code & 0x0F, code >> 4]
    for word in (0x12A, 0x3F41, 0x7):
        payload += pack32(word)
    return reply(product, 1, 0, payload)


def replies_input(kind, phase, detail, messages):
    data = [(kind - 1) | (phase << 2), detail]
    for flags, message in messages:
        data += [flags | (1 if len(message) > 255 else 0), len(message) & 0xFF] + message
    return bytes(data)


def hex_record(kind, address, data):
    body = [len(data), (address >> 8) & 0xFF, address & 0xFF, kind] + data
    return ":" + "".join("%02X" % b for b in body) + "%02X" % (-sum(body) & 0xFF)


def hex_file(code, length=64):
    image = [(i * 7) & 0xFF for i in range(length)]
    image[16:28] = [0xC0, 0xDE, 0xFA, 0xCE, code, 1, 4, 0x56, 0xC0, 0xDE, 0xFA, 0xCE]
    lines = [hex_record(4, 0, [0x00, 0x00])]
    lines += [hex_record(0, 0x2800 + i, image[i:i + 16]) for i in range(0, length, 16)]
    return "\n".join(lines + [":00000001FF"]) + "\n"


def write(target, seeds):
    folder = HERE / "corpus" / target
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    for name, data in seeds.items():
        (folder / name).write_bytes(data if isinstance(data, bytes) else data.encode())


def replies_seeds():
    seeds = {}
    for kind in range(1, 5):
        code = 0x13 + kind
        last = 2 * kind - 1
        seeds[f"q{2 * kind}-information"] = replies_input(kind, IDENTIFYING, 0, [(0, info_reply(code, code))])
        seeds[f"q{2 * kind}-bootloader-with-image"] = replies_input(kind, IDENTIFYING, 1, [(0, info_reply(0x00, code))])
        seeds[f"q{2 * kind}-read-all"] = replies_input(kind, READ_ALL, 0, [
            (0, reply(code, 2, 0, [0x01, 0x00, 0x05, 0x05])),
            (0, reply(code, 2, 1, [0x01, last, 0x03, 0x7F, 0x7F])),
            (0, reply(code, 2, 2, [0x12, last] + [0x08, 0x0F] * 18)),
        ])
        seeds[f"q{2 * kind}-write-acks"] = replies_input(kind, IDLE, 0, [
            (0, reply(code, 3, 0, [0x01, 0x00])),
            (0, reply(code, 3, 2, [0x12, last])),
        ])
    seeds["q4-upgrade-steps"] = replies_input(2, UPGRADE, 0, [
        (0, reply(0x00, 4, sub, [0x00])) for sub in (0, 1, 3, 4, 3, 4, 3, 4, 3, 4, 6)
    ])
    seeds["q4-upgrade-data-then-errors"] = replies_input(2, UPGRADE, 3 | (2 << 2), [
        (0, reply(0x00, 4, 4, [0x00])),
        (0, reply(0x00, 4, 3, [0x03])),
        (0, reply(0x00, 4, 7, [0x00])),
        (0, reply(0x00, 4, 9, [0x00])),
    ])
    bad = reply(0x15, 2, 0, [0x01, 0x00, 0x05, 0x05])
    bad[-1] ^= 0x01
    seeds["q4-near-misses"] = replies_input(2, READ_ALL, 0, [
        (0, bad),
        (2, reply(0x15, 2, 0, [0x01, 0x00, 0x05, 0x05])),
        (4, [0x90, 0x3C, 0x64]),
        (0, reply(0x15, 2, 0, [0x01, 0x09, 0x05, 0x05])),
        (0, reply(0x15, 5, 0, [])),
        (0, [0x7D, 0x01, 0x02]),
        (0, info_reply(0x15, 0x15) + [0x11] * 270),
    ])
    # Found by the target: a bootloader's answer whose upgrade is refused, which opens an alert box.
    seeds["q2-bootloader-upgrade-refused"] = (b"\x05\x01\x00\x1c\x00 c\x0f\x00A\x00\x00" + b"\xff" * 10
                                              + b"\x8d\xe2\x7f\x04no\x00\x00\x01\x07\x00\x00\x00t\x07\x00\x00\x00\x00i")
    write("replies", seeds)


def hex_seeds():
    q4_lines = hex_file(0x15).splitlines()
    shuffled = [q4_lines[0]] + q4_lines[-2:0:-1] + [q4_lines[-1]]
    overlap = q4_lines[:-1] + [hex_record(0, 0x2818, [0xC0, 0xDE, 0xFA, 0xCE]), hex_record(0, 0x2818, [0xC0, 0xDE, 0xFA, 0xCF])]
    damaged = q4_lines[:2] + [q4_lines[2][:20] + ("1" if q4_lines[2][20] == "0" else "0") + q4_lines[2][21:]] + q4_lines[3:]
    write("hex", {
        "q4-image": bytes([2]) + hex_file(0x15).encode(),
        # Valid in any order; the same bytes twice are harmless, other bytes are not; one digit changed.
        "q4-image-reversed": bytes([2]) + ("\n".join(shuffled) + "\n").encode(),
        "q4-overlap": bytes([2]) + ("\n".join(overlap + [":00000001FF"]) + "\n").encode(),
        "q4-damaged-digit": bytes([2]) + ("\n".join(damaged) + "\n").encode(),
        # Found by the target: a letter that is no digit inside a data record.
        "q4-not-a-digit": bytes([2]) + ("\n".join(q4_lines[:3] + [q4_lines[3][:11] + "U" + q4_lines[3][12:]] + q4_lines[4:]) + "\n").encode(),
        "q8-image-upper-address": bytes([4]) + (hex_record(4, 0, [0x00, 0x03]) + "\n" + hex_file(0x17)).encode(),
        "bootloader-no-marker": bytes([5]) + ("\n".join([hex_record(0, 0x2800, [1, 2, 3, 4]), ":00000001FF"]) + "\n").encode(),
        "no-product-crlf": bytes([0]) + hex_file(0x00).replace("\n", "\r\n").encode(),
        "q2-errors": bytes([1]) + ":0400000001020304F2\n:02000004\n:00000001FF\n".encode(),
        # Once read past the end of its line: a character cut short, a NUL and more behind it.
        "broken-utf8-line": b"0:01=0001\xC0\xAC\x00\xFE\xFF\x00\x020000",
        # Once written past the end of a substring: overlong forms of a comma.
        "overlong-forms": b"\x04:0:0001=:1\xC0\xAC\xC0\xAC0\xC0\xAC:\xC0\xACJ\xC0\xAC:1\xC0\xAC:0\xC0\xAC:L\xC0\xAC00:00(CEJ",
    })


def catalogue_seeds():
    release = {"product": "q4portpro", "version": "1.4", "url": "https://fw.qxport.example/qx/q4.hex", "date": "2026-11-30"}
    write("catalogue", {
        "one-release": json.dumps({"versions": [release]}),
        "every-product": json.dumps({"versions": [dict(release, product=f"q{2 * k}portpro") for k in range(1, 5)]}),
        "mixed": json.dumps({"versions": [42, "x", {"version": 1.5}, {"product": "q2portpro", "version": "-1"}, release]}),
        "not-a-catalogue": "<html><body>404 Not Found</body></html>",
    })


if __name__ == "__main__":
    replies_seeds()
    hex_seeds()
    catalogue_seeds()
