"""A station of the test's own on the simulator's MS/TP line, through the line's
pseudo-terminal (the simulator's `pty=` and an `external` station): MS/TP
octets, frame checks, and a station that answers polls, takes the token and
sends what the test queued while it holds it."""

import os
import select
import threading
import time


def _crc(octets, ones, poly):
    """The reflected CRC of MS/TP frames: all ones at the start, complemented at the end."""
    c = ones
    for o in octets:
        c ^= o
        for _ in range(8):
            c = (c >> 1) ^ poly if c & 1 else c >> 1
    return ~c & ones


def crc8(octets):
    return _crc(octets, 0xFF, 0x81)


def crc16(octets):
    return _crc(octets, 0xFFFF, 0x8408)


def frame(ftype, dst, src, data=b""):
    head = bytes([ftype, dst, src, len(data) >> 8, len(data) & 0xFF])
    out = b"\x55\xff" + head + bytes([crc8(head)])
    if data:
        c = crc16(data)
        out += data + bytes([c & 0xFF, c >> 8])
    return out


class PtyStation:
    """Reads the line's octets off the pty and answers as station `me` would:
    a Reply-To-Poll-For-Master to every poll, and on every token the queued
    frames, then the token to `next_station`. Data frames addressed to it
    are kept in `data` as (arrival time, frame type, source, octets) and handed
    to `on_data`(station, source, octets) when one is given."""

    def __init__(self, path, me, next_station, on_data=None):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        self.me, self.next_station, self.on_data = me, next_station, on_data
        self.rx = b""
        self.seen = []
        self.data = []
        self.bad = 0
        self._out = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = None

    def queue(self, octets):
        """A frame to send at the next token."""
        with self._lock:
            self._out.append(octets)

    def frames(self):
        while True:
            i = self.rx.find(b"\x55\xff")
            if i < 0 or len(self.rx) - i < 8:
                return
            head = self.rx[i + 2:i + 7]
            if crc8(head) != self.rx[i + 7]:
                self.bad += 1
                self.rx = self.rx[i + 1:]
                continue
            n = head[3] << 8 | head[4]
            total = 8 + (n + 2 if n else 0)
            if len(self.rx) - i < total:
                return
            data = self.rx[i + 8:i + 8 + n]
            if n and crc16(data) != (self.rx[i + 8 + n] | self.rx[i + 9 + n] << 8):
                self.bad += 1
            self.rx = self.rx[i + total:]
            yield head[0], head[1], head[2], data

    def run(self, seconds=None):
        """Serves the line for `seconds`, or until `stop`."""
        end = None if seconds is None else time.monotonic() + seconds
        while not self._stop.is_set() and (end is None or time.monotonic() < end):
            r, _, _ = select.select([self.fd], [], [], 0.05)
            if not r:
                continue
            self.rx += os.read(self.fd, 4096)
            for ftype, dst, src, data in self.frames():
                self.seen.append((ftype, dst, src))
                if ftype in (5, 6) and dst == self.me:
                    self.data.append((time.monotonic(), ftype, src, data))
                    if self.on_data:
                        self.on_data(self, src, data)
                if dst != self.me:
                    continue
                if ftype == 1:
                    os.write(self.fd, frame(2, src, self.me))
                elif ftype == 0:
                    with self._lock:
                        out, self._out = self._out, []
                    for f in out:
                        os.write(self.fd, f)
                    os.write(self.fd, frame(0, self.next_station, self.me))

    def start(self):
        """Serves the line on a thread of its own until `stop`."""
        self._thread = threading.Thread(target=self.run, daemon=True)
        self._thread.start()

    def stop(self):
        self._stop.set()
        if self._thread:
            self._thread.join(5)
        os.close(self.fd)
