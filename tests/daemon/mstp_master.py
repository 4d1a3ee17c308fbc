"""An MS/TP master node of the tests' own on the simulator's line pty, written
from the BACnet standard's clause 9: the frame format (preamble, header with
CRC-8, data with CRC-16; extended frames with COBS-encoded data and CRC-32K),
the receive side and the master node state machine (token use, replies,
Reply Postponed, token passing with retry, poll for master, no-token and
sole-master handling). Its application is a small BACnet device: it answers
ReadProperty and WriteProperty while it answers the request, so the reply goes
out as the frame that answers the Data Expecting Reply.

The pty carries octets without line timing, so the node keeps the wire's
time itself: every frame it sends or receives occupies the line for its
octets at the line's baud rate, and the silence timer runs from the end of
that time."""

import os
import select
import struct
import threading
import time

from mstp_station import crc8, crc16

TOKEN, POLL_FOR_MASTER, REPLY_TO_PFM, TEST_REQUEST, TEST_RESPONSE = 0, 1, 2, 3, 4
DATA_EXPECTING_REPLY, DATA_NOT_EXPECTING_REPLY, REPLY_POSTPONED = 5, 6, 7
EXT_DATA_EXPECTING_REPLY, EXT_DATA_NOT_EXPECTING_REPLY = 32, 33
BROADCAST = 255

# Clause 9 parameters (seconds), at the values a master of this kind uses.
N_POLL, N_RETRY_TOKEN, N_MIN_OCTETS = 50, 1, 4
T_NO_TOKEN, T_SLOT, T_USAGE_TIMEOUT, T_REPLY_TIMEOUT, T_FRAME_ABORT = 0.500, 0.010, 0.035, 0.255, 0.100
PLAIN_MAX, EXT_MAX = 501, 1497


def crc32k(octets) -> int:
    c = 0xFFFFFFFF
    for o in octets:
        c ^= o
        for _ in range(8):
            c = (c >> 1) ^ 0xEB31D82E if c & 1 else c >> 1
    return ~c & 0xFFFFFFFF


def cobs_encode(data: bytes) -> bytes:
    """COBS with every code and data octet exclusive-ored with 0x55: blocks of
    up to 254 non-zero octets, each led by its length + 1 and standing for a
    zero after it, except a full block and the last one."""
    out, code_at, code, last_code = bytearray([0]), 0, 1, 0
    for o in data:
        if o != 0:
            out.append(o ^ 0x55)
            code += 1
            if code != 255:
                continue
        last_code = code
        out[code_at] = code ^ 0x55
        code_at = len(out)
        out.append(0)
        code = 1
    if last_code == 255 and code == 1:
        out.pop()
    else:
        out[code_at] = code ^ 0x55
    return bytes(out)


def cobs_decode(data: bytes) -> bytes | None:
    out, i = bytearray(), 0
    while i < len(data):
        code = data[i] ^ 0x55
        i += 1
        if code == 0 or i + code - 1 > len(data):
            return None
        for _ in range(code - 1):
            o = data[i] ^ 0x55
            if o == 0:
                return None
            out.append(o)
            i += 1
        if code != 0xFF and i < len(data):
            out.append(0)
    return bytes(out)


def frame_octets(ftype: int, dst: int, src: int, npdu: bytes = b"") -> bytes:
    """A whole frame; NPDUs over 501 octets go in the extended types' encoding."""
    if ftype in (EXT_DATA_EXPECTING_REPLY, EXT_DATA_NOT_EXPECTING_REPLY):
        enc = cobs_encode(npdu)
        field = enc + cobs_encode(struct.pack("<I", crc32k(enc)))
        length = len(field) - 2
    else:
        c = crc16(npdu)
        field = npdu + bytes([c & 0xFF, c >> 8]) if npdu else b""
        length = len(npdu)
    head = bytes([ftype, dst, src, length >> 8, length & 0xFF])
    return b"\x55\xff" + head + bytes([crc8(head)]) + field


class MstpMaster:
    """Master node `ts` on the pty at `baud`. `frames` keeps every valid frame
    received as (time, type, dst, src, NPDU) with extended frames decoded;
    `bad` counts frames whose checks failed; `sent` keeps (time, type, dst, NPDU
    length) of our data frames."""

    def __init__(self, path, ts: int, baud: int, max_master: int = 127, max_info_frames: int = 1):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.ts, self.baud, self.n_max_master, self.n_max_info = ts, baud, max_master, max_info_frames
        self.frames, self.sent, self.bad, self.tokens = [], [], 0, 0
        self.writes = []            # WriteProperty values received (length of the APDU)
        self.description = b"x"     # what ReadProperty of Description answers
        self._out = []              # (frame type, dst, NPDU) to send when we hold the token
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = None
        self._rx = b""
        self._rx_at = 0.0
        # The line is busy until this monotonic time (our own or others' octets).
        self._busy_until = time.monotonic()
        self.event_count = 0
        # INITIALIZE
        self.ns = self.ps = ts
        self.token_count, self.frame_count, self.retry_count = N_POLL, 0, 0
        self.sole_master = False
        self.state = "IDLE"

    # ---- the wire -----------------------------------------------------------------

    def _octet_time(self, n: int) -> float:
        return n * 10.0 / self.baud

    def silence(self) -> float:
        return max(0.0, time.monotonic() - self._busy_until)

    def _occupy(self, n: int):
        self._busy_until = max(self._busy_until, time.monotonic()) + self._octet_time(n)

    def _send(self, ftype: int, dst: int, npdu: bytes = b""):
        if len(npdu) > PLAIN_MAX:
            ftype = {DATA_EXPECTING_REPLY: EXT_DATA_EXPECTING_REPLY,
                     DATA_NOT_EXPECTING_REPLY: EXT_DATA_NOT_EXPECTING_REPLY}.get(ftype, ftype)
        b = frame_octets(ftype, dst, self.ts, npdu)
        os.write(self.fd, b)
        self._occupy(len(b))
        if npdu:
            self.sent.append((time.monotonic(), ftype, dst, len(npdu)))

    def _frames(self):
        """Valid frames out of the octets read: (type, dst, src, NPDU or None when a check failed)."""
        while True:
            i = self._rx.find(b"\x55\xff")
            if i < 0 or len(self._rx) - i < 8:
                self._rx = self._rx[max(i, len(self._rx) - 1):] if i < 0 else self._rx[i:]
                return
            head = self._rx[i + 2:i + 7]
            if crc8(head) != self._rx[i + 7]:
                self.bad += 1
                self._rx = self._rx[i + 1:]
                continue
            n = head[3] << 8 | head[4]
            total = 8 + (n + 2 if n else 0)
            if len(self._rx) - i < total:
                self._rx = self._rx[i:]
                return
            field = self._rx[i + 8:i + total]
            self._rx = self._rx[i + total:]
            self._occupy(total)
            self.event_count += total
            data = b""
            if head[0] in (EXT_DATA_EXPECTING_REPLY, EXT_DATA_NOT_EXPECTING_REPLY):
                enc, crc = field[:-5], cobs_decode(field[-5:])
                data = cobs_decode(enc) if crc is not None and len(crc) == 4 and \
                    struct.unpack("<I", crc)[0] == crc32k(enc) else None
                if data is not None and not PLAIN_MAX < len(data) <= EXT_MAX:
                    data = None
            elif n:
                data = field[:n] if crc16(field[:n]) == (field[n] | field[n + 1] << 8) else None
            if data is None:
                self.bad += 1
            yield head[0], head[1], head[2], data

    # ---- the master node ---------------------------------------------------------------

    def queue(self, ftype: int, dst: int, npdu: bytes):
        with self._lock:
            self._out.append((ftype, dst, npdu))

    def _next_station(self, a: int) -> int:
        return (a + 1) % (self.n_max_master + 1)

    def _pass_token(self):
        self._send(TOKEN, self.ns)
        self.retry_count, self.event_count = 0, 0
        self.state = "PASS_TOKEN"

    def _poll(self, target: int):
        self.ps = target
        self._send(POLL_FOR_MASTER, target)
        self.retry_count, self.event_count = 0, 0
        self.state = "POLL_FOR_MASTER"

    def _use_token(self):
        """USE_TOKEN and DONE_WITH_TOKEN until the token is passed or a reply awaited."""
        while True:
            with self._lock:
                item = self._out.pop(0) if self._out and self.frame_count < self.n_max_info else None
            if item is not None:
                ftype, dst, npdu = item
                self._send(ftype, dst, npdu)
                self.frame_count += 1
                if ftype == DATA_EXPECTING_REPLY and dst != BROADCAST:
                    self.state = "WAIT_FOR_REPLY"
                    return
                continue
            self.frame_count = self.n_max_info
            # DONE_WITH_TOKEN
            if self.token_count < N_POLL - 1:
                if self.sole_master:
                    # Keeps the token; looks again on the next tick.
                    self.frame_count, self.token_count = 0, self.token_count + 1
                    self.state = "SOLE"
                    return
                self.token_count += 1
                self._pass_token()
                return
            if self.sole_master:
                self.ns = self.ts
                self.token_count = 1
                self._poll(self._next_station(self.ns))
                return
            if self._next_station(self.ps) == self.ns:
                self.ps = self.ts
                self.token_count = 1
                self._pass_token()
                return
            self._poll(self._next_station(self.ps))
            return

    def _answer(self, ftype, src, npdu):
        """ANSWER_DATA_REQUEST: the reply at once, or Reply Postponed."""
        reply = self.application(npdu)
        if reply is None:
            self._send(REPLY_POSTPONED, src)
        else:
            self._send(DATA_NOT_EXPECTING_REPLY, src, reply)

    def _idle(self, ftype, dst, src, data):
        if data is None or (dst != self.ts and dst != BROADCAST):
            return
        if ftype in (DATA_NOT_EXPECTING_REPLY, EXT_DATA_NOT_EXPECTING_REPLY):
            return
        if dst != self.ts:
            return
        if ftype == TOKEN:
            self.tokens += 1
            self.frame_count, self.sole_master = 0, False
            self._use_token()
        elif ftype == POLL_FOR_MASTER:
            self._send(REPLY_TO_PFM, src)
        elif ftype in (DATA_EXPECTING_REPLY, EXT_DATA_EXPECTING_REPLY):
            self._answer(ftype, src, data)
        elif ftype == TEST_REQUEST:
            self._send(TEST_RESPONSE, src, data)

    def _frame(self, ftype, dst, src, data):
        if data is not None:
            self.frames.append((time.monotonic(), ftype, dst, src, data))
        if self.state in ("PASS_TOKEN", "NO_TOKEN"):
            # Saw the token used (or the line alive): back to IDLE with this frame.
            self.state = "IDLE"
        elif self.state == "SOLE":
            self.state = "IDLE"
        elif self.state == "WAIT_FOR_REPLY":
            if data is not None and dst == self.ts and ftype in (
                    DATA_NOT_EXPECTING_REPLY, EXT_DATA_NOT_EXPECTING_REPLY, TEST_RESPONSE, REPLY_POSTPONED):
                self._use_token()
            elif data is None:
                self._use_token()
            else:
                self.state = "IDLE"
            return
        elif self.state == "POLL_FOR_MASTER":
            if data is not None and ftype == REPLY_TO_PFM and dst == self.ts:
                self.sole_master = False
                self.ns, self.ps = src, self.ts
                self.token_count = 0
                self._pass_token()
            else:
                self.state = "IDLE"
            return
        if self.state == "IDLE":
            self._idle(ftype, dst, src, data)

    def _timers(self):
        s = self.silence()
        if self.state == "IDLE" and s >= T_NO_TOKEN:
            self.state = "NO_TOKEN"
        elif self.state == "NO_TOKEN" and s >= T_NO_TOKEN + T_SLOT * self.ts:
            self.ns = self.ts
            self.token_count = 0
            self._poll(self._next_station(self.ts))
        elif self.state == "PASS_TOKEN" and s >= T_USAGE_TIMEOUT:
            if self.retry_count < N_RETRY_TOKEN:
                self._send(TOKEN, self.ns)
                self.retry_count += 1
                self.event_count = 0
            else:
                # Finds a new successor from the one that did not take it.
                self.ns, nxt = self.ts, self._next_station(self.ns)
                self.token_count = 0
                self._poll(nxt)
        elif self.state == "POLL_FOR_MASTER" and s >= T_USAGE_TIMEOUT:
            if self.sole_master:
                self.frame_count = 0
                self._use_token()
            elif self.ns != self.ts:
                self._pass_token()
            elif self._next_station(self.ps) != self.ts:
                self._poll(self._next_station(self.ps))
            else:
                self.sole_master, self.frame_count = True, 0
                self._use_token()
        elif self.state == "WAIT_FOR_REPLY" and s >= T_REPLY_TIMEOUT:
            self.frame_count = self.n_max_info
            self._use_token()
        elif self.state == "SOLE" and s >= T_SLOT:
            self._use_token()

    def run(self):
        while not self._stop.is_set():
            r, _, _ = select.select([self.fd], [], [], 0.001)
            now = time.monotonic()
            if r:
                try:
                    chunk = os.read(self.fd, 65536)
                except BlockingIOError:
                    chunk = b""
                if self._rx and now - self._rx_at > T_FRAME_ABORT:
                    self._rx = b""  # the rest of a frame came too late
                self._rx += chunk
                self._rx_at = now
                for f in list(self._frames()):
                    self._frame(*f)
            self._timers()

    def start(self):
        self._thread = threading.Thread(target=self.run, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        if self._thread:
            self._thread.join(5)
        os.close(self.fd)

    # ---- the application: a BACnet device -------------------------------------------------

    def application(self, npdu: bytes) -> bytes | None:
        """The reply NPDU to a confirmed request, or None (Reply Postponed)."""
        if len(npdu) < 2 or npdu[0] != 1 or npdu[1] & 0x80:
            return None
        ctrl, i = npdu[1], 2
        dnet = None
        if ctrl & 0x20:
            i += 3 + npdu[i + 2]
        if ctrl & 0x08:
            snet, slen = struct.unpack(">HB", npdu[i:i + 3])
            sadr = npdu[i + 3:i + 3 + slen]
            dnet = (snet, sadr)
            i += 3 + slen
        if ctrl & 0x20:
            i += 1
        apdu = npdu[i:]
        if len(apdu) < 4 or apdu[0] & 0xF0 != 0 or apdu[0] & 0x08:
            return None
        invoke, service = apdu[2], apdu[3]
        head = bytes([1, 0x20 if dnet else 0])
        if dnet:
            head += struct.pack(">HB", dnet[0], len(dnet[1])) + dnet[1] + b"\xff"
        if service == 15:
            self.writes.append(len(apdu))
            return head + bytes([0x20, invoke, 15])
        if service != 12 or len(apdu) < 11 or apdu[4] != 0x0C or apdu[9] & 0xF8 != 0x18:
            return None
        obj, prop = apdu[5:9], apdu[10]
        if prop == 28:
            s = b"\x00" + self.description
            n = len(s)
            value = bytes([0x75, n]) if n < 254 else bytes([0x75, 0xFE]) + struct.pack(">H", n)
            value += s
        else:
            value = b"\x44" + struct.pack(">f", 42.0)
        return head + bytes([0x30, invoke, 12, 0x0C]) + obj + bytes([0x19, prop, 0x3E]) + value + b"\x3f"
