"""The capture services of a running routerd: the JSON methods on DUMMY ports,
and reading the capture of an Ethernet port on a veth pair with requests 3
and 4, forged and stale continuations included."""

import struct

import pytest

from ether_capture import (BCAST, PEER_MAC, RESOURCES, Peer, closed, frame, pcap_records, read_capture,
                           req3, req4, still_serves, tshark, veth_namespace, whois)

DUMMIES = {"port": [{"enable": True, "net_num": 1, "dl_type": "DUMMY", "capture_size": 100000},
                    {"enable": True, "net_num": 2, "dl_type": "DUMMY"}]}


def test_capture_methods(routerd):
    d = routerd(network=DUMMIES)
    cases = [
        ({"method": "port capture summary", "port_id": 0},
         {"result": {"size": 65536, "start": True, "used": 0, "count": 0, "history": []}}),
        ({"method": "port capture summary", "port_id": 1},
         {"result": {"size": 0, "start": False, "used": 0, "count": 0, "history": []}}),
        ({"method": "port capture summary", "port_id": 2}, {"error_code": -1, "reason": "no such port"}),
        ({"method": "port capture summary", "port_id": "0"},
         {"error_code": -1, "reason": "invalid port_id parameter"}),
        ({"method": "port capture start/stop", "start": True, "size": -1, "port_id": 1},
         {"error_code": -3, "reason": "invalid size parameter"}),
        ({"method": "port capture start/stop", "start": True, "size": 1, "port_id": -1},
         {"error_code": -5, "reason": "no such port"}),
        ({"method": "port capture start/stop", "start": 1, "size": 1, "port_id": 1},
         {"error_code": -2, "reason": "invalid start parameter"}),
        ({"method": "port capture start/stop", "size": 1, "start": True},
         {"error_code": -4, "reason": "invalid port_id parameter"}),
        ({"method": "port capture start/stop", "start": True, "size": 100000, "port_id": 1},
         {"result": {"start": True, "size": 65536}}),
        ({"method": "port capture start/stop", "start": True, "size": 1e300, "port_id": 1},
         {"result": {"start": True, "size": 8388608}}),
        ({"method": "port capture start/stop", "start": True, "size": 8388608, "port_id": 0},
         {"error_code": -1, "reason": "not enough memory"}),
        ({"method": "port capture start/stop", "start": False, "size": 1, "port_id": 1},
         {"result": {"start": False, "size": 8388608}}),
        ({"method": "port capture start/stop", "start": False, "size": 0, "port_id": 1},
         {"result": {"start": False, "size": 0}}),
    ]
    with d.connect() as c:
        for request, reply in cases:
            assert c.request_json(request) == reply, request


def test_status_bytes_and_malformed_requests(routerd):
    d = routerd(network=DUMMIES)
    with d.connect() as c:
        assert c.request_bin(3, req3(1, 0)) == b"\x00"
        assert c.request_bin(3, req3(0, 0, milestone=77)) == b"\x01"
        assert c.request_bin(4, req4(1, 0, 0, 0, 0)) == b"\x00"
        assert c.request_bin(4, req4(0, 2, 0, 0, 0)) == b"\x03"
    for code, payload, line in [
        (3, req3(0, 0)[:7], "[WARN]read_capture_service: invalid parameter size(7)"),
        (4, req4(0, 0, 0, 0, 0) + b"\0", "[WARN]read_continue_capture_service: invalid parameter size(21)"),
        (3, req3(2, 0), "[WARN]read_capture_service: invalid port_id(2)"),
        (4, req4(0, 3, 0, 0, 0), "[WARN]read_continue_capture_service: invalid capture type(3)"),
    ]:
        with d.connect() as c:
            c.send_frame(1, struct.pack(">I", code) + payload)
            assert closed(c), line
        d.wait_log(line)
    still_serves(d)


@pytest.fixture
def eth_router(routerd):
    with veth_namespace():
        d = routerd(network={"port": [{"enable": True, "net_num": 5, "dl_type": "ETH", "resource_name": "lan",
                                       "capture_size": 65536}]}, resource=RESOURCES)
        d.wait_started()  # frames sent earlier would find no socket
        peer = Peer()
        # About 45 KB of records: more than one reply holds.
        sent = [frame(BCAST, whois(i), pad_to=1000) for i in range(45)]
        for f in sent:
            peer.send(f)
        with d.connect() as c:
            for _ in range(100):
                if c.request_json({"method": "get port mib", "port_id": 0, "clear": False})["result"]["rx_ok"] == 45:
                    break
        yield d, sent
        peer.close()


def test_capture_reads_back_as_the_peer_sent_it(eth_router):
    d, sent = eth_router
    with d.connect() as c:
        pcap, (end, next_sn, start_sn), replies = read_capture(c, 0)
        assert replies >= 2
        # The router's own sends may be among them.
        assert start_sn == 0 and next_sn == len(pcap_records(pcap)) >= 45
        assert [r for r in pcap_records(pcap) if r[6:12] == PEER_MAC] == sent
        lines = tshark(pcap, "-T", "fields", "-e", "eth.src", "-e", "_ws.col.Info")
        assert [x for x in lines if x.startswith("02:00:5e:10:00:02")] == [
            f"02:00:5e:10:00:02\tUnconfirmed-REQ who-Is {i} {i} " for i in range(45)]
        # From the milestone of that read: only what came since.
        pcap2, (_, next_sn2, start_sn2), _ = read_capture(c, 0, milestone=next_sn)
        assert start_sn2 == next_sn and len(pcap_records(pcap2)) == next_sn2 - next_sn
        assert not [r for r in pcap_records(pcap2) if r[6:12] == PEER_MAC]
        # The raw form is written with a private link type, readable as such.
        raw, _, _ = read_capture(c, 0, 2)
        assert struct.unpack("<I", raw[20:24]) == (147,)
        assert [r for r in pcap_records(raw) if r[9:15] == PEER_MAC] == [b"\0\0\0" + f for f in sent]
        tshark(raw)


def test_forged_stale_and_restarted_continuations(eth_router):
    d, sent = eth_router
    with d.connect() as c:
        body = c.request_bin(3, req3(0, 0))
        nxt, hi, lo, end = struct.unpack(">4I", body[:16])
        clock = hi << 32 | lo
        assert nxt != end
        for forged in [req4(0, 0, nxt + 1, end, clock), req4(0, 0, nxt, end + 1, clock),
                       req4(0, 0, nxt, end, clock + 1), req4(0, 1, nxt, end, clock),
                       req4(0, 0, 0xFFFFFFF0, 0x10, 0), req4(0, 0, end, nxt, clock)]:
            assert c.request_bin(4, forged) == b"\x03", forged.hex()
        # The genuine continuation still reads the rest.
        rest = c.request_bin(4, req4(0, 0, nxt, end, clock))
        assert len(rest) > 12 and struct.unpack(">I", rest[:4])[0] == end
        # A restart between the two requests, at the same size or another.
        for size in (65536, 131072):
            body = c.request_bin(3, req3(0, 0))
            nxt, hi, lo, end = struct.unpack(">4I", body[:16])
            assert c.request_json({"method": "port capture start/stop", "start": True, "size": size,
                                   "port_id": 0})["result"]["start"] is True
            assert c.request_bin(4, req4(0, 0, nxt, end, hi << 32 | lo)) == b"\x03"
        # Freed: no data at all.
        c.request_json({"method": "port capture start/stop", "start": False, "size": 0, "port_id": 0})
        assert c.request_bin(4, req4(0, 0, nxt, end, hi << 32 | lo)) == b"\x00"
    still_serves(d)
