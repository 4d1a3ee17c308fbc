"""Confirmed requests the router's device initiates, seen by a UDP peer of the
test's own (BACnet/IP on the loopback interface, no root needed).

The peer acts as the router to network 5 and as a client there. Its first
ReadProperty teaches routerd the route; a Reject-Message-To-Network
(message too long) lowers the route's send class, and once that class has
stood unconfirmed for "max_routable_cache_time" (180 s, its least) a request
asking for 1476 octets starts the maximum-APDU discovery, whose
ReadProperty of Max_APDU_Length_Accepted goes through the transaction state
machine with "apdu_timeout" 2000 and "apdu_retries" 2. A last discovery that
the peer answers, over a path that drops 1476-octet probes, settles at 480
and confirms the route's send class."""

import socket
import time

from bip_peer import UNICAST, bvll, npdu
from ports import free_port

NET, SADR = 5, b"\x07"
# ReadProperty of the router's Object_Name (wildcard instance), max APDU 1476.
RP = bytes([0x00, 0x05, 0x31, 0x0C, 0x0C, 0x02, 0x3F, 0xFF, 0xFF, 0x19, 0x4D])
# What the discovery reads: Max_APDU_Length_Accepted (62) of any device.
RP_MAX_APDU = bytes([0x0C, 0x0C, 0x02, 0x3F, 0xFF, 0xFF, 0x19, 0x3E])


def recv_apdus(s, seconds, first=False):
    """(arrival time, APDU) of every NPDU to network 5 routerd sends within `seconds`
    (with `first`, only the first)."""
    out = []
    end = time.monotonic() + seconds
    while (left := end - time.monotonic()) > 0:
        s.settimeout(left)
        try:
            data, _ = s.recvfrom(2048)
        except socket.timeout:
            break
        # BVLL (4), version and control, DNET 5 with a 1-octet DADR, hop count.
        if data[:2] == b"\x81\x0a" and data[5] & 0x20 and data[6:9] == b"\x00\x05\x01":
            out.append((time.monotonic(), data[11:]))
            if first:
                break
    return out


def requests(s, n, seconds):
    """The next n confirmed requests routerd sends to network 5 (fewer after `seconds`)."""
    out = []
    end = time.monotonic() + seconds
    while len(out) < n and (left := end - time.monotonic()) > 0:
        out += [a[1] for a in recv_apdus(s, left, first=True) if a[1][0] == 0x00]
    return out


def test_silent_peer_gets_three_identical_sends_and_late_replies(routerd):
    port = free_port()
    d = routerd(app={"apdu_timeout": 2000, "apdu_retries": 2},
                network={"port": [{"enable": True, "net_num": 1, "dl_type": "BIP", "resource_name": "lo",
                                   "udp_port": port}], "max_routable_cache_time": 180},
                resource={"lo": {"type": "ETH", "ifname": "lo"}})
    d.wait_log("[INFO]bip_port_create: fd_client not found, set to false")
    to = ("127.0.0.1", port)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    try:
        s.sendto(bvll(UNICAST, npdu(RP, snet=NET, sadr=SADR, expecting_reply=True)), to)
        answers = recv_apdus(s, 3)
        assert answers and answers[0][1][:3] == bytes([0x30, 0x31, 0x0C]), answers
        # Message too long toward network 5: its send class drops below the port's.
        s.sendto(bvll(UNICAST, npdu(bytes([0x04, 0x00, NET]), msg_type=0x03)), to)
        time.sleep(182)

        start = len(d.lines)
        s.sendto(bvll(UNICAST, npdu(RP, snet=NET, sadr=SADR, expecting_reply=True)), to)
        got = [a for a in recv_apdus(s, 9) if a[1][0] == 0x00]
        # Exactly three sends, identical octet for octet, 2 s apart, and nothing more.
        assert len(got) == 3, [g[1].hex() for g in got]
        assert got[0][1] == got[1][1] == got[2][1]
        assert got[0][1][0] == 0x00 and got[0][1][3:] == RP_MAX_APDU, got[0][1].hex()
        for a, b in zip(got, got[1:]):
            assert 1.8 < b[0] - a[0] < 2.4, b[0] - a[0]
        invoke = got[0][1][2]
        last_send = got[2][0]

        # A late answer within the grace period (20 s from the last send) is consumed silently.
        ack = bytes([0x30, invoke, 0x0C, 0x0C, 0x02, 0x00, 0x00, 0x07, 0x19, 0x3E, 0x3E, 0x22, 0x05, 0xC4, 0x3F])
        s.sendto(bvll(UNICAST, npdu(ack, snet=NET, sadr=SADR)), to)
        # The next discovery (5 s after the last ended) takes the next invoke id.
        time.sleep(max(0.0, last_send + 2 + 6 - time.monotonic()))
        s.sendto(bvll(UNICAST, npdu(RP, snet=NET, sadr=SADR, expecting_reply=True)), to)
        nxt = [a for a in recv_apdus(s, 1.5) if a[1][0] == 0x00]
        assert nxt and nxt[0][1][2] == (invoke - 1) & 0xFF, [g[1].hex() for g in nxt]
        s.sendto(bvll(UNICAST, npdu(bytes([0x71, nxt[0][1][2], 0x04]), snet=NET, sadr=SADR)), to)
        d.wait_log("find_read_apdu_reply: read max_apdu from Net: 5, Mac(0X): 07", start=start)
        assert not [line for line in d.lines[start:] if "unmatched" in line]

        # After the grace period the same answer is unmatched.
        time.sleep(max(0.0, last_send + 20.5 - time.monotonic()))
        s.sendto(bvll(UNICAST, npdu(ack, snet=NET, sadr=SADR)), to)
        d.wait_log(f"[WARN]tsm_apdu_handler: unmatched reply pdu type(3) len(13) invokeID({invoke}) "
                   f"from net({NET}):mac(0X:07)", start=start)

        # A discovery the peer answers, over a link that drops 1476 octets: the read, the
        # 12- and 480-octet probes answered (the 480 teaches the route its reply class), the
        # 1476-octet one lost three times, the read again: the path settles at 480 and the
        # route's send class is confirmed.
        s.sendto(bvll(UNICAST, npdu(RP, snet=NET, sadr=SADR, expecting_reply=True)), to)
        ack_1476 = bytes([0x0C, 0x02, 0x00, 0x00, 0x07, 0x19, 0x3E, 0x3E, 0x22, 0x05, 0xC4, 0x3F])
        ack = bytes([0x30, 0, 0x0C]) + ack_1476
        seen = []
        for answer, copies in ((ack, 1), (bytes([0x20, 0, 0x12]), 1), (bytes([0x20, 0, 0x12]), 1), (None, 3), (ack, 1)):
            req = requests(s, copies, 7)
            assert len(req) == copies and len(set(req)) == 1, [r.hex() for r in req]
            seen.append(req[0])
            if answer:
                s.sendto(bvll(UNICAST, npdu(bytes([answer[0], req[0][2]]) + answer[2:], snet=NET, sadr=SADR)), to)
        # The read again names the device that answered the first.
        assert seen[0][3:] == RP_MAX_APDU and seen[4][3:] == bytes([0x0C, 0x0C, 0x02, 0, 0, 7, 0x19, 0x3E])
        assert [len(p) for p in seen[1:4]] == [12, 480, 1476] and all(p[3] == 18 for p in seen[1:4])
        assert not [a for a in recv_apdus(s, 3) if a[1][0] == 0x00]
        # Confirmed: the next request asking for 1476 octets starts no discovery.
        time.sleep(3)
        s.sendto(bvll(UNICAST, npdu(RP, snet=NET, sadr=SADR, expecting_reply=True)), to)
        assert not [a for a in recv_apdus(s, 3) if a[1][0] == 0x00]
        # The device's binding was learned: Device_Address_Binding holds device 7 at 5:07.
        s.sendto(bvll(UNICAST, npdu(bytes([0x00, 0x05, 0x32, 0x0C, 0x0C, 0x02, 0x3F, 0xFF, 0xFF, 0x19, 0x1E]),
                                    snet=NET, sadr=SADR, expecting_reply=True)), to)
        acks = [a[1] for a in recv_apdus(s, 2) if a[1][:2] == bytes([0x30, 0x32])]
        assert acks and bytes([0xC4, 0x02, 0x00, 0x00, 0x07, 0x21, 0x05, 0x61, 0x07]) in acks[0], acks
        assert not [line for line in d.lines[start:] if "[ERROR]" in line or "apdu send failed" in line]
        assert d.request({"method": "echo"}) == {"method": "echo"}
    finally:
        s.close()
