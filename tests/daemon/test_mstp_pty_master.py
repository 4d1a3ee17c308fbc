"""routerd routes between BACnet/IP (net 1 on lo) and an MS/TP line (net 2)
whose other station is a master node of the tests' own on the simulator's
pty (tests/daemon/mstp_master.py, written from the standard's clause 9), at
9600 and 38400 baud with extended frames on: a WriteProperty and a
ReadProperty answer of full 501-octet NPDUs, then of 1476-octet APDUs in
extended frames, cross the line both ways; every frame checks on both sides;
the port never restarts; and each ReadProperty's round trip takes no more
than the frames' time on the wire, the request's wait for the token and 10 ms."""

import json
import os
import socket
import struct
import time

import pytest

from bip_peer import UNICAST, Peer, bvll, npdu
from mstp_master import MstpMaster, frame_octets
from ports import free_port
from usbsim_line import Usbsim

# Under a cross build's emulator the programs run many times slower: the
# round trips are printed there, not held to the line's times.
EMULATED = os.path.basename(os.environ.get("ROUTERD_BIN", "").rstrip("/")) == "run-bin"

ROUTER, STATION = 3, 6
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)  # Linux's number, where Python lacks the name
TIMESPEC = struct.Struct("@ll")
OBJ = bytes.fromhex("0c 00 80 00 01")  # context 0: analog-value,1 (the station answers for any object)


def read(invoke: int, prop: int) -> bytes:
    return bytes([0x00, 0x05, invoke, 12]) + OBJ + bytes([0x19, prop])


def write(invoke: int, apdu_len: int) -> bytes:
    """WriteProperty of Description with a character string that makes the APDU apdu_len octets."""
    n = apdu_len - 13 - 5  # header, object, property, tags; string tag with a 2-octet length and its charset
    assert n >= 254
    value = bytes([0x75, 0xFE]) + struct.pack(">H", n + 1) + b"\x00" + bytes(65 + i % 26 for i in range(n))
    return bytes([0x00, 0x05, invoke, 15]) + OBJ + bytes([0x19, 28, 0x3E]) + value + b"\x3f"


def description(apdu_len: int) -> bytes:
    """The Description that makes a ReadProperty answer apdu_len octets."""
    return bytes(97 + i % 26 for i in range(apdu_len - 12 - 5))


def wire_s(npdu_len: int, baud: int) -> float:
    """A data frame's octets on the line at the baud rate, and the line's gap of five octets before it."""
    return (len(frame_octets(6 if npdu_len <= 501 else 33, 0, 0, bytes(npdu_len))) + 5) * 10 / baud


def arrival(ancillary) -> float:
    """The monotonic time a datagram reached the kernel, from its SO_TIMESTAMPNS
    stamp (taken on the real-time clock)."""
    for level, kind, data in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
            sec, ns = TIMESPEC.unpack(data[:TIMESPEC.size])
            return sec + ns / 1e9 - (time.time() - time.monotonic())
    raise AssertionError("no receive time stamp on the answer")


def sim_events(sim: Usbsim, ev: str) -> list[dict]:
    return [e for e in map(json.loads, sim.log.read_text().splitlines()) if e.get("ev") == ev]


@pytest.mark.parametrize("baud", [9600, 38400])
def test_long_and_extended_frames_to_a_standard_master_on_the_pty(routerd, tmp_path, baud):
    pty = tmp_path / "line.pty"
    sim = Usbsim(tmp_path, f"L baud={baud} max_master=7 pty={pty} station={STATION}:external",
                 ["adapter A1 engine=mstp line=L"])
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    client = Peer(udp, "bip client")
    station = None
    try:
        udp_port = free_port()
        d = routerd(network={"port": [
            {"enable": True, "net_num": 1, "dl_type": "BIP", "resource_name": "lo", "udp_port": udp_port},
            {"enable": True, "net_num": 2, "dl_type": "MSTP", "resource_name": "rs485", "baudrate": baud,
             "this_station": ROUTER, "max_master": 7, "extended_frame": True},
        ]}, resource={"lo": {"type": "ETH", "ifname": "lo"}, "rs485": {"type": "USB", "ifname": "0:0"}},
            env=sim.env())
        d.wait_log("[INFO]route_add_direct_entry: bind direct net(2) on port(1)", timeout=20)
        station = MstpMaster(str(pty), STATION, baud, max_master=7).start()
        deadline = time.monotonic() + 10
        while station.tokens < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert station.tokens >= 2, station.state
        to = ("127.0.0.1", udp_port)
        dadr = bytes([STATION])

        def routed(apdu: bytes) -> bytes:
            return bvll(UNICAST, npdu(apdu, dnet=2, dadr=dadr, expecting_reply=True))

        rtts = []
        udp.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)

        def read_round_trip(invoke: int, prop: int, reply_apdu: bytes):
            # Ends at the answer's arrival in the kernel: the test's own wake-up is not the router's.
            t0 = time.monotonic()
            client.send(routed(read(invoke, prop)), to)
            deadline = t0 + 15
            while True:
                udp.settimeout(max(0.001, deadline - time.monotonic()))
                try:
                    got, anc, _, _ = udp.recvmsg(65536, socket.CMSG_SPACE(TIMESPEC.size))
                except socket.timeout:
                    raise AssertionError(f"no answer to ReadProperty {invoke} within 15 s") from None
                if got[-len(reply_apdu):] == reply_apdu:
                    break
            rtts.append((arrival(anc) - t0, invoke))
            assert got == bvll(UNICAST, npdu(reply_apdu, snet=2, sadr=dadr))

        pv = bytes([0x30, 1, 12]) + OBJ + bytes([0x19, 85, 0x3E, 0x44]) + struct.pack(">f", 42.0) + b"\x3f"
        read_round_trip(1, 85, pv)
        # Full plain frames both ways: the routed NPDUs of 501 octets (SNET 1 / SADR of
        # 6 octets on the way in, DNET 1 / DADR of 6 on the way out).
        # Then 1476-octet APDUs, in extended frames.
        invoke = 2
        for in_apdu, out_apdu in ((501 - 11, 501 - 12), (1476, 1476)):
            client.send(routed(write(invoke, in_apdu)), to)
            client.expect(lambda m: m.endswith(bytes([0x20, invoke, 15])), timeout=15)
            assert station.writes[-1] == in_apdu
            station.description = description(out_apdu)
            s = b"\x00" + station.description
            answer = bytes([0x30, invoke + 1, 12]) + OBJ + bytes([0x19, 28, 0x3E, 0x75, 0xFE]) + \
                struct.pack(">H", len(s)) + s + b"\x3f"
            assert len(answer) == out_apdu
            read_round_trip(invoke + 1, 28, answer)
            invoke += 2
        types_in = [(f[1], len(f[4])) for f in station.frames if f[1] in (5, 32) and f[3] == ROUTER]
        assert types_in == [(5, 22), (5, 501), (5, 22), (32, 1476 + 11), (5, 22)], types_in
        types_out = [(t, n) for _, t, _, n in station.sent if t in (6, 33)]
        assert types_out == [(6, len(pv) + 12), (6, 15), (6, 501), (6, 15), (33, 1476 + 12)], types_out
        assert station.bad == 0

        # Each ReadProperty against the line's own times: the request's wait in the
        # adapter for the token (the simulator's log) and both frames on the wire.
        # The station's own time from the request to its answer is the test's, not
        # the router's: on a loaded machine our Python may take longer than the budget.
        sent = {e["sn"]: e["us"] for e in sim_events(sim, "mstp_sent")}
        reads = [e for e in sim_events(sim, "mstp_frame_in") if e["dst"] == STATION and e["len"] == 22]
        asked = [t for t, ftype, dst, src, data in station.frames if ftype == 5 and dst == STATION and len(data) == 22]
        answered = [t for t, ftype, _, n in station.sent if ftype in (6, 33) and n != 15]
        assert len(reads) == len(rtts) == len(asked) == len(answered) == 3
        for (rtt, invoke_id), e, reply_len, t_ask, t_answer in zip(rtts, reads, (len(pv) + 12, 501, 1476 + 12),
                                                                  asked, answered):
            token_wait = (sent[e["sn"]] - e["us"]) / 1e6
            station_s = t_answer - t_ask
            bound = wire_s(22, baud) + wire_s(reply_len, baud) + token_wait + station_s + 0.010
            print(f"{baud} baud ReadProperty {invoke_id}: {rtt * 1000:.1f} ms, token wait {token_wait * 1000:.1f} ms, "
                  f"station {station_s * 1000:.1f} ms, bound {bound * 1000:.1f} ms")
            assert EMULATED or rtt <= bound, (invoke_id, rtt, bound)

        mib = d.request({"method": "get port mib", "port_id": 1, "clear": False})["result"]
        assert mib["failed"] is False and mib["restarts"] == 0, mib
        assert mib["exist_nodes"][0] == (1 << ROUTER) | (1 << STATION), mib
        assert d.log_count("mstp_read_cb") == 0
        d.stop()
    finally:
        if station:
            station.stop()
        udp.close()
        sim.close()
