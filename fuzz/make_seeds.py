#!/usr/bin/env python3
"""Writes the seed corpus in fuzz/corpus/. Run once by hand when a target's input format changes;
the fuzz runs read only the written files. Pieces of the recorded Asterisk 20 session come from the
copy in tests/fixtures/asterisk20."""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SESSION = os.path.join(HERE, "..", "tests", "fixtures", "asterisk20", "session.recv")


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def session_lines():
    with open(SESSION, "rb") as f:
        return f.read().split(b"\r\n")


def block(lines, first, count):
    """`count` lines from the line numbered `first` (1-based), CR LF terminated."""
    return b"".join(l + b"\r\n" for l in lines[first - 1:first - 1 + count])


# --- fuzz_line_buffer: [P][P plan bytes][source] -----------------------------------------------
DRAIN, FILL = 0x80, 0x40


def plan(entries, source):
    assert len(entries) < 32
    return bytes([len(entries)]) + bytes(entries) + source


def chunk(n, fill=False, drain=False):
    assert 1 <= n <= 64
    e = (n - 1) | (FILL if fill else 0) | (DRAIN if drain else 0)
    assert e != 0xFF
    return e


def line_buffer(lines):
    t = "fuzz_line_buffer"
    # The greeting and the login answer in one read.
    write(t, "greeting_login", plan([], block(lines, 1, 10)))
    # A DialBegin block cut into uneven reads, lines taken one per read.
    dial = block(lines, 487, 12)
    sizes = [7, 1, 31, 64, 2, 19, 40, 3]
    write(t, "dialbegin_uneven", plan([chunk(s, drain=(i % 3 == 2)) for i, s in enumerate(sizes)], dial))
    # One byte per read, everything taken after each.
    write(t, "bytewise", plan([chunk(1, drain=True)], block(lines, 11, 3)))
    # CR CR LF keeps one CR; a lone CR stays; empty lines; bytes above 7F.
    write(t, "cr_cr_lf", plan([], b"a\r\r\nb\r\n\r\n\n\rc\r\nd\xd0\x9f\xff\x80\r\n"))
    # The CR of a CR LF arriving in the read before its LF.
    write(t, "cr_split", plan([chunk(3), chunk(1, drain=True)], b"ab\r\ncd\r\n"))

    # Exact lengths from filler reads: 63 bytes + 16128 filler = 16191, then 64-byte reads.
    head = [chunk(63, fill=True), chunk(64), chunk(64), chunk(64)]  # 16383 bytes, no LF yet
    body = b"A" * 63 + b"B" * 64 + b"C" * 64 + b"D" * 64
    # 16383 bytes and CR: 16384 with the CR, the longest accepted line.
    write(t, "line_16384_with_cr", plan(head + [chunk(2, drain=True), chunk(5, drain=True)],
                                        body + b"\r\n" + b"next\n"))
    # 16385 bytes before the LF: too long, and the next line reads normally.
    write(t, "line_16385", plan(head + [chunk(3, drain=True), chunk(6, drain=True)],
                                body + b"EE\n" + b"next\r\n"))
    # A tail over the limit is reported while it still streams; its rest is dropped to its LF.
    write(t, "long_tail_streaming",
          plan([chunk(63, fill=True), chunk(63, fill=True, drain=True), chunk(64), chunk(7, drain=True)],
               b"a" * 63 + b"b" * 63 + b"c" * 64 + b"end\nok\n"))
    # Clear drops a half line; the next byte starts a new one.
    write(t, "clear_midline", plan([chunk(4), 0xFF, chunk(2, drain=True)], b"ab\nc" + b"d\n"))
    # Two lines per read and one taken per read: the buffer passes 256 KiB, then empties.
    piece = b"a\n" + b"x" * 60 + b"\n"
    write(t, "burst_then_empty", plan([chunk(63)] + [chunk(63, fill=True)] * 3, piece * 32))


# --- fuzz_dial_reader: number LF lines... -------------------------------------------------------
def dial_reader(lines):
    t = "fuzz_dial_reader"

    def lf(ls):
        return b"\n".join(ls)

    def bare(first, count):  # session lines as the line buffer hands them out (no CR)
        return lines[first - 1:first - 1 + count]

    dialbegin = bare(487, 32)
    assert dialbegin[0] == b"Event: DialBegin" and dialbegin[-1] == b""
    originate = bare(1139, 18)
    assert originate[0] == b"Event: DialBegin" and originate[-1] == b""
    write(t, "session_dialbegin", lf([b"102"] + bare(470, 17) + dialbegin))
    write(t, "originate_no_channel", lf([b"102"] + originate))

    def dial(l4, l5):
        return [b"Event: Dial", b"Privilege: call,all", b"Source: SIP/101-00000001", l4, l5]

    write(t, "dial_shape_a", lf([b"102"] + dial(b"Destination: SIP/102-00000002", b"CallerID: 101")))
    write(t, "dial_both_shapes",
          lf([b"1"] + dial(b"Destination: SIP/102-1 Channel:", b"CallerID: 101 Destination: SIP/555-1")))
    # "Event: Dial" as a fixed line of another one; then a DialBegin right after.
    write(t, "dial_inside_dial",
          lf([b"10[0-9]"] + [b"Event: Dial", b"Event: Dial"] +
             dial(b"Channel: SIP/101-1", b"Destination: SIP/102-1")[2:] +
             [b"Event: DialBegin", b"Channel: PJSIP/7", b"DestChannel: Local/102@ctx-0000;1",
              b"CallerIDNum: 7", b""]))
    # An empty and an invalid configured number.
    write(t, "empty_number", lf([b""] + dialbegin))
    write(t, "invalid_number", lf([b"(1"] + dial(b"Destination: SIP/102", b"CallerID: 9")))
    # The one reading: blocks switched off and on inside a DialBegin (0xFD), a line too long
    # to keep in one (0xFC), dial headers not written "Name: value".
    write(t, "one_reading",
          lf([b"102", b""] + dialbegin + [b"Event: DialBegin", b"Channel: PJSIP/1",
             b"\xfdCallerIDNum: 101", b"\xfdDestChannel:PJSIP/102-1", b"DestChannel:  SIP/103",
             b"", b"Event: DialBegin", b"Channel: PJSIP/1", b"\xfcx", b"CallerIDNum: 7",
             b"destchannel: PJSIP/102-3", b""]))
    # Resets in the middle of blocks (0xFE at a line start).
    write(t, "reset_midblock",
          lf([b"102", b"Event: DialBegin", b"Channel: SIP/1", b"\xfeDestChannel: SIP/102-1",
              b"CallerIDNum: 5", b"", b"Event: Dial", b"x", b"\xfeEvent: Dial", b"a", b"b",
              b"Destination: SIP/102-3", b"CallerID: 4"]))
    # Code units beyond a byte: a Cyrillic number, a surrogate pair and a lone surrogate.
    def u16(s):
        return b"".join(b"\xff" + struct.pack("<H", ord(c)) for c in s)
    write(t, "wide_units",
          lf([u16("Доб"), b"Event: DialBegin", b"Channel: SIP/a", b"DestChannel: SIP/" + u16("Доб") +
              b"\xff\x3d\xd8\xff\x00\xde-1", b"CallerIDNum: \xff\x00\xd8", b""]))
    # More header lines than a DialBegin block may have.
    write(t, "oversized_dialbegin",
          lf([b"102", b"Event: DialBegin"] + [b"X-%d: y" % i for i in range(130)] +
             [b"Channel: SIP/1", b"DestChannel: SIP/102-1", b"CallerIDNum: 5", b"", b"Event: DialBegin",
              b"channel: SIP/1", b"DESTCHANNEL: SIP/102-1", b"CallerIDNum: 6", b""]))


# --- fuzz_variant: [op][64-byte record][len][payload] --------------------------------------------
# The Linux variant (the fuzz build is native): length at 8, vt at 60 with two more bytes after it,
# which the high half of `vt` fills, so that the readers see set bits beyond the type code.
def record(vt, head=b"", strlen=0):
    r = bytearray(64)
    r[0:len(head)] = head
    struct.pack_into("<I", r, 8, strlen)
    struct.pack_into("<I", r, 60, vt)
    return bytes(r)


def step(op, rec, payload=b""):
    return bytes([op]) + rec + bytes([len(payload)]) + payload


def setter(which, flags=0):
    return 2 | (which << 3) | flags


def variant():
    t = "fuzz_variant"
    text = "Доб 102\0tail".encode("utf-16-le")
    write(t, "getwstring_types", b"".join(
        step(0, record(vt), text) for vt in (22, 0x1016, 0xFFFFF016, 8, 23, 0)) +
        step(4, record(22), text))
    write(t, "clear_each_type", b"".join(
        step(1 | f, record(vt, strlen=5)) for vt in (0, 3, 5, 6, 8, 9, 11, 22, 23, 0x80000017, 0x1009)
        for f in (0, 8)) + step(1 | 4, record(22)))
    dbl = struct.pack("<d", 45000.25)
    write(t, "setters_scalar", b"".join([
        step(3, record(22, strlen=3)), step(setter(0), record(0, b"\x01")),
        step(setter(1), record(0, struct.pack("<i", -7))), step(setter(2), record(0, dbl)),
        step(setter(3), record(0, dbl)), step(3, record(9)), step(setter(1), record(0, b"\x05"))]))
    write(t, "setters_text", b"".join([
        step(setter(4), record(0), text), step(setter(5), record(0), b"abc\0def"),
        step(setter(6), record(0), b"Originate"), step(setter(7), record(0), b"\x00\x01\x02"),
        step(setter(7), record(0)), step(setter(4), record(0))]))
    write(t, "setters_refused", b"".join([
        step(3, record(8, strlen=9)), step(setter(4, 0x80), record(0), text),
        step(setter(6, 0x80), record(0), b"x"), step(setter(7, 0x80), record(0), b"yz"),
        step(setter(5), record(0), b"kept")]))
    write(t, "setters_nil_and_bare", b"".join([
        step(setter(6), record(0), b"keep"), step(setter(6, 0x40), record(0)),
        step(setter(7, 0x40), record(0), b"ab"), step(setter(4, 4), record(0), text),
        step(setter(7, 4), record(0), b"q"), step(setter(7), record(0, b"\x01"), b"neg")]))
    write(t, "load_then_replace", b"".join([
        step(3, record(23, strlen=2)), step(3, record(9)), step(3 | 8, record(22)),
        step(3, record(0xFFFF0008, strlen=1)), step(setter(0), record(0))]))


# --- fuzz_call_tracker: manager lines, with "\x01" commands -------------------------------------

def call_tracker():
    t = "fuzz_call_tracker"
    calls = os.path.join(HERE, "..", "tests", "fixtures")

    def recorded(version, name):
        with open(os.path.join(calls, "asterisk%d" % version, "calls", name + ".recv"), "rb") as f:
            return f.read()

    for version, name in [(22, "queue-answered"), (20, "ring-group"), (20, "attended-transfer"),
                          (22, "blind-transfer"), (22, "missed-caller-cancels")]:
        write(t, "%s_%d" % (name, version), recorded(version, name))
    write(t, "originate_with_request",
          b"\x01nPJSIP/101\n" + recorded(22, "originate-to-number"))
    # The call seen up to its bridge, a drop, and the list of a session logged in during it.
    first = recorded(22, "status-during-call")
    cut = first.index(b"Response: Error")
    listing = recorded(22, "status-during-call-write-reporting")
    write(t, "resync_listed", first[:cut] + b"\x01rchannels-1\n" +
          listing[listing.index(b"Event: CoreShowChannel"):])
    write(t, "resync_refused", first[:cut] + b"\x01rchannels-1\n" + first[cut:])
    write(t, "silent_for_hours", first[:cut] + b"\x01a\n\x01t\n" + first[cut:])


def main():
    lines = session_lines()
    line_buffer(lines)
    dial_reader(lines)
    call_tracker()
    variant()
    return 0


if __name__ == "__main__":
    sys.exit(main())
