#!/usr/bin/env python3
"""Writes the fuzzers' seed corpus: a few well-formed messages of every
record type, short sequences of them for the intake, and captures for the
report whose analysis once read out of bounds.

Run from the repository root: python3 fuzz/make_corpus.py
"""
import os
import struct

I386, PPC, MIPS, X86_64 = 1, 2, 3, 4


def tlv(rtype, value, pad=b"\0"):
    span = (len(value) + 7) & ~3
    rec = struct.pack("<HH", rtype, len(value)) + value
    return rec + pad * (span - len(rec))


def msg(pid, status, arch, *records):
    head = struct.pack("<ii4III", pid, status, 0, 0, 0, 0, arch, len(records))
    return head + b"".join(records)


def words(*ws):
    return struct.pack("<%dI" % len(ws), *ws)


def memmap(*entries):
    out = b""
    for name, addr in entries:
        out += name + b"\0" + struct.pack("<I", addr)
    return out + b"\0"


def seq(*msgs):
    return b"".join(struct.pack("<H", len(m)) + m for m in msgs)


vm = words(0x08048000, 0x08049000, 0x0804A000, 0x0804B000,
           0x0804C000, 0x0804D000, 0xBFFFF000, 256)
regs32 = words(*range(14), 0xBFFFE000, 15)
regs64 = struct.pack("<21Q", *range(19), 0x00007FFDDEADBEE0, 20)
ppc = words(1, 2, 287, 0x80210000, 0, 0) + b"\0" * (800 - 24) + \
    words(*range(150))
stack = bytes(range(0x20, 0x20 + 37))
mmap = memmap((b"/bin/app", 0x08048000), (b"[stack]", 0xBFFDF000))

report_seeds = {
    "empty": msg(1, 0x0b, I386),
    "i386_full": msg(10, 0x8b, I386, tlv(0, words(11, 12)), tlv(1, b"/srv\0"),
                     tlv(2, vm), tlv(3, regs32), tlv(4, stack), tlv(6, mmap),
                     tlv(7, words(0xFFFFFFFF))),
    "x86_64_full": msg(20, 0x06, X86_64, tlv(1, b"/\0"), tlv(4, stack[:17]),
                       tlv(3, regs64), tlv(2, vm), tlv(9, b"later")),
    "ppc": msg(30, 0x0b, PPC, tlv(3, words(0, 0x7FFF0000)), tlv(5, ppc),
               tlv(4, stack[:8])),
    "mips_short": msg(40, 0x0b, MIPS, tlv(3, regs32), tlv(2, vm[:28]),
                      tlv(7, b"\1\2"), tlv(1, b"/no-zero"), tlv(6, b"x\0\1")),
}

intake_seeds = {
    "three_tasks": seq(msg(100, 0x8b, I386, tlv(0, words(102, 101)), tlv(1, b"/a\0")),
                       msg(102, 0x100, I386, tlv(4, stack[:5])),
                       msg(101, 0x0b, I386, tlv(2, vm))),
    "exited_at_once": seq(msg(200, 0x100, X86_64, tlv(3, regs64))),
    "stopped_then_done": seq(msg(300, 0x06, PPC, tlv(0, words(301))),
                             msg(301, 0x137f, PPC),
                             msg(301, 0x06, PPC, tlv(5, ppc))),
    "left_waiting": seq(msg(400, 0x0b, I386, tlv(0, words(401, 402, 403))),
                        msg(500, 0x0b, I386, tlv(0, words(501)))),
}


def write(dirname, seeds):
    os.makedirs(dirname, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(dirname, name), "wb") as f:
            f.write(data)


def facts_str(b):
    return struct.pack("<I", len(b)) + b


def wrapped_vdso():
    # An ELF image whose loadable segments lie at p_vaddr 2^64 - 4096 and
    # at 0: the analysis's read near its end once wrapped to the bytes
    # before it.
    ehdr = (b"\x7fELF\x02\x01\x01" + b"\0" * 9 +
            struct.pack("<HHIQQQIHHHHHH", 3, 62, 1, 0, 64, 0, 0, 64, 56, 2, 0, 0, 0))
    load = lambda flags, vaddr: struct.pack("<IIQQQQQQ", 1, flags, 0, vaddr, vaddr, 0x100, 0x100, 0x1000)
    img = ehdr + load(5, 0xfffffffffffff000) + load(4, 0)
    return img + b"\0" * (0x1000 - len(img))


def capture_v2(facts, *messages):
    out = b"MCAP" + struct.pack("<I", 2)
    out += struct.pack("<IQ", (1 << 28) | len(facts), 0) + facts
    for m in messages:
        out += struct.pack("<IQ", len(m), 0) + m
    return out


vdso_start = 0x7fff00000000
wrapped_facts = (struct.pack("<IIQIIBQ", 1, 1, 0, 11, 1, 0, 0) + facts_str(b"") + struct.pack("<I", 0) +
                 struct.pack("<I", 1) + struct.pack("<IQB", 1, 0, 0) + facts_str(b"t") +
                 struct.pack("<I", 0) +
                 struct.pack("<IQ", 1, vdso_start) + facts_str(b"[vdso]") + facts_str(wrapped_vdso()))
# rbp 8 bytes before the image's end; rip inside it.
wrapped_regs = struct.pack("<21Q", 0, 0, 0, 0, vdso_start + 0xff8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                           vdso_start + 0x10, 0x33, 0x246, 0x7ffe00000000, 0x2b)
# An abort's facts: no maps, no images, then glibc's abort message, whole
# and with its length running past the frame.
abort_facts = (struct.pack("<IIQIIBQ", 1, 1, 0, 6, -6 & 0xffffffff, 0, 1) + facts_str(b"") +
               struct.pack("<I", 0) + struct.pack("<I", 1) + struct.pack("<IQB", 1, 0, 0) + facts_str(b"t") +
               struct.pack("<II", 0, 0))
abort_message = b"app: app.c:12: check: Assertion `n > 5' failed.\nsecond line"
capture_seeds = {
    # The first byte picks --json, which runs the analysis.
    "json_vdso_wrapped_segments": b"\x01" + capture_v2(wrapped_facts,
                                                         msg(1, 0x0b, X86_64, tlv(3, wrapped_regs))),
    "text_facts_abort_message": b"\x00" + capture_v2(abort_facts + facts_str(abort_message),
                                                       msg(1, 0x06, X86_64)),
    "json_facts_abort_message_cut": b"\x01" + capture_v2(abort_facts + struct.pack("<I", 4096) + b"app: ",
                                                          msg(1, 0x06, X86_64)),
}

here = os.path.dirname(os.path.abspath(__file__))
write(os.path.join(here, "corpus", "msg_report_fuzzer"), report_seeds)
write(os.path.join(here, "corpus", "intake_fuzzer"), intake_seeds)
write(os.path.join(here, "corpus", "store_capture_fuzzer"), intake_seeds)
write(os.path.join(here, "corpus", "capture_report_fuzzer"), capture_seeds)
