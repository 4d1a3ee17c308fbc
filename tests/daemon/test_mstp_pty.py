"""The simulated MS/TP line bridged to a pseudo-terminal at the byte level: a
station of its own on the pty (this test, speaking MS/TP octets) joins the
token ring with routerd's adapter; routerd sees it pass the token and
receives its broadcast, and every frame on the pty checks."""

import os
import select
import time

from usbsim_line import Usbsim

PTY_STATION = 6


def crc8(octets):
    c = 0xFF
    for o in octets:
        c ^= o
        for _ in range(8):
            c = (c >> 1) ^ 0x81 if c & 1 else c >> 1
    return (~c) & 0xFF


def crc16(octets):
    c = 0xFFFF
    for o in octets:
        c ^= o
        for _ in range(8):
            c = (c >> 1) ^ 0x8408 if c & 1 else c >> 1
    return (~c) & 0xFFFF


def frame(ftype, dst, src, data=b""):
    head = bytes([ftype, dst, src, len(data) >> 8, len(data) & 0xFF])
    out = b"\x55\xff" + head + bytes([crc8(head)])
    if data:
        c = crc16(data)
        out += data + bytes([c & 0xFF, c >> 8])
    return out


class PtyStation:
    """Reads the line's octets off the pty and answers as station 6 would."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        self.rx = b""
        self.seen = []
        self.bad = 0
        self.sent_whois = False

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

    def run(self, seconds, next_station):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            r, _, _ = select.select([self.fd], [], [], 0.05)
            if not r:
                continue
            self.rx += os.read(self.fd, 4096)
            for ftype, dst, src, data in self.frames():
                self.seen.append((ftype, dst, src))
                if dst != PTY_STATION:
                    continue
                if ftype == 1:
                    os.write(self.fd, frame(2, src, PTY_STATION))
                elif ftype == 0:
                    if not self.sent_whois:
                        os.write(self.fd, frame(6, 255, PTY_STATION, bytes.fromhex("01 00 10 08")))
                        self.sent_whois = True
                    os.write(self.fd, frame(0, next_station, PTY_STATION))


def test_a_station_on_the_pty_joins_the_ring(routerd, tmp_path):
    pty = tmp_path / "line.pty"
    sim = Usbsim(tmp_path, f"L baud=38400 max_master=7 pty={pty} station={PTY_STATION}:external",
                 ["adapter A1 engine=mstp line=L"])
    try:
        d = routerd(network={"port": [
            {"enable": True, "net_num": 2, "dl_type": "MSTP", "resource_name": "rs485", "baudrate": 38400,
             "this_station": 3, "max_master": 7}]},
            resource={"rs485": {"type": "USB", "ifname": "0:0"}}, env=sim.env())
        station = PtyStation(str(pty))
        station.run(4.0, next_station=3)
        mib = d.request({"method": "get port mib", "port_id": 0, "clear": False})["result"]
        assert mib["exist_nodes"][0] == (1 << 3) | (1 << PTY_STATION), mib
        assert mib["rx_all"] >= 1 and mib["failed"] is False
        assert (0, PTY_STATION, 3) in station.seen and station.bad == 0
        d.stop()
    finally:
        sim.close()
