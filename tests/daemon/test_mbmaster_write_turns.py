"""BACnet writes behind a slave whose reads are always overdue: a slow
Modbus TCP server answers each request after DELAY, and the slave has more
one-register bands than it can read in its interval. The writes still reach
the field about two exchanges apart (a write, a read, the next write), each
with its value, and reads go on between them."""

import struct
import threading
import time

from tcp_server import TcpServer, mbap_request
from test_modbus_master import AO, PV, REAL, pytestmark, start, write  # noqa: F401  (skip mark)

DELAY = 0.1  # the server's answer time, which sets the pace
POINTS = 20  # one band each: a round of reads takes 2 s, ten intervals
UPDATE_MS = 200
WRITES = 10


class SlowServer(TcpServer):
    """Holding registers (all units) served after `delay`; `log` holds
    (arrival time, function, address, registers read or written) per request."""

    unit = 1  # the station start() gives the slave

    def __init__(self, delay, registers=256):
        self.delay = delay
        self.hr = [0] * registers
        self.log = []
        super().__init__()

    def accepted(self, conn):
        threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            while req := mbap_request(conn):
                got = time.monotonic()
                reply = self._answer(got, req[7:])
                time.sleep(max(0.0, got + self.delay - time.monotonic()))
                try:
                    conn.sendall(req[:4] + struct.pack(">H", len(reply) + 1) + req[6:7] + reply)
                except OSError:
                    return  # the daemon went away

    def _answer(self, got, pdu):
        fc = pdu[0]
        addr, qty = struct.unpack(">HH", pdu[1:5])
        if fc == 3 and addr + qty <= len(self.hr):
            regs = self.hr[addr:addr + qty]
            self.log.append((got, fc, addr, regs))
            return bytes([fc, 2 * qty]) + struct.pack(f">{qty}H", *regs)
        if fc == 6 and addr < len(self.hr):
            self.hr[addr] = qty
            self.log.append((got, fc, addr, [qty]))
            return pdu[:5]
        if fc == 16 and addr + qty <= len(self.hr):
            regs = list(struct.unpack(f">{qty}H", pdu[6:6 + 2 * qty]))
            self.hr[addr:addr + qty] = regs
            self.log.append((got, fc, addr, regs))
            return pdu[:5]
        self.log.append((got, fc, addr, None))
        return bytes([fc | 0x80, 2])

    def writes(self):
        return [e for e in list(self.log) if e[1] in (6, 16)]

    def reads(self):
        return [e for e in list(self.log) if e[1] == 3]


def test_writes_take_turns_with_overdue_reads(routerd):
    server = SlowServer(DELAY)
    try:
        points = [{"name": f"o{i}", "instance": i + 1, "object_type": "AO", "address_type": "holding",
                   "address": i, "data_type": "u16"} for i in range(POINTS)]
        d, address = start(routerd, server, update_ms=UPDATE_MS, points=points, group_reg=1, unused_reg=0,
                           timeout_ms=1000)
        # Every band read once: each point has its field value, so it may be written.
        d.wait_log("[INFO]mb_callback: device(m1|s1) online", timeout=10 + 2 * POINTS * DELAY)
        targets = range(0, 2 * WRITES, 2)
        write(address, *[[AO, 3001 + a, PV, REAL, 1000 + k, 8] for k, a in enumerate(targets)])
        bound = 3 * WRITES * DELAY + 2
        deadline = time.monotonic() + bound + 5
        while len(server.writes()) < WRITES and time.monotonic() < deadline:
            time.sleep(0.05)
        writes = server.writes()
        assert len(writes) == WRITES, f"{len(writes)} of {WRITES} writes reached the server: {writes}"
        assert [(a, v) for _, _, a, v in writes] == [(a, [1000 + k]) for k, a in enumerate(targets)], writes
        at = [t for t, *_ in writes]
        span = at[-1] - at[0]
        between = [sum(t0 < t < t1 for t, *_ in server.reads()) for t0, t1 in zip(at, at[1:])]
        print(f"{WRITES} writes in {span:.2f} s; reads between them: {between}")
        assert span <= bound, f"{WRITES} writes took {span:.2f} s against {bound:.1f} s"
        assert all(between), f"a write followed another with no read between: {between}"
    finally:
        server.close()
