"""A station cannot grow the log at its own packet rate: each information
line that a remote packet causes is printed at most 10 times a second per
place, the rest counted in one "held back" line. Floods of I-Ams with a
Max_APDU of 65535, of DeviceCommunicationControl disable and enable in turn,
of NPDUs from ever new source networks and of TCP-datalink connections."""

import re
import socket
import time

from bip_peer import UNICAST, bvll, npdu
from btcp_peer import BROADCAST, btcp_port, frame
from ports import free_port

FLOOD = 5000
CONNECTS = 600
DEVICE = 260001
BURST = 10  # lines a place prints per second


def iam(instance: int) -> bytes:
    """I-Am with Max_APDU 65535, segmentation none, vendor 7."""
    return bytes([0x10, 0x00, 0xC4]) + (8 << 22 | instance).to_bytes(4, "big") + \
        bytes([0x22, 0xFF, 0xFF, 0x91, 0x03, 0x21, 0x07])


def dcc(invoke: int, disable: bool) -> bytes:
    return bytes([0x00, 0x05, invoke & 0xFF, 0x11, 0x19, 1 if disable else 0])


WHOIS_NOBODY = bytes([0x10, 0x08, 0x09, 0x00, 0x19, 0x00])
HELD = re.compile(r'held back (\d+) more lines like "(.*)"$')

# (text of the lines, format of their place, packets that cause one line each)
PLACES = [
    ("too large max apdu(65535) reported by device(",
     "too large max apdu(%u) reported by device(%u), truncate it to %u", FLOOD),
    ("]dcc_set_status_duration: disable communication", "disable communication", FLOOD // 2),
    ("]dcc_set_status_duration: enable communication", "enable communication", FLOOD // 2 + 1),
    ("add port(0) to net(", "add port(%d) to net(%d) state(%s)", FLOOD),
    ("mac(7) is connecting", "port(%u) mac(%u) is connecting", CONNECTS),
]


def test_remote_information_lines_are_held_back_with_their_count(routerd):
    udp_port, tcp_port = free_port(), free_port()
    d = routerd(app={"default_device": {"instance": DEVICE, "name": "r"}},
                network={"port": [
                    {"enable": True, "net_num": 1, "dl_type": "BIP", "resource_name": "lo", "udp_port": udp_port},
                    btcp_port(tcp_port, 2, 1)]},
                resource={"lo": {"type": "ETH", "ifname": "lo"}})
    d.wait_started()
    start = len(d.lines)
    to = ("127.0.0.1", udp_port)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    begin = time.monotonic()
    # Paced by the echo of the management socket now and then, so that the
    # datagrams are read rather than dropped by a full socket buffer.
    for i in range(FLOOD):
        s.sendto(bvll(UNICAST, npdu(iam(1000 + i % 7))), to)
        s.sendto(bvll(UNICAST, npdu(dcc(i, i % 2 == 0), expecting_reply=True)), to)
        # From a new source network each time: a Who-Is that no device answers.
        s.sendto(bvll(UNICAST, npdu(WHOIS_NOBODY, snet=10 + i, sadr=b"\x05")), to)
        if i % 250 == 249:
            assert d.request({"method": "echo"}) == {"method": "echo"}
    s.sendto(bvll(UNICAST, npdu(dcc(0, False), expecting_reply=True)), to)
    for _ in range(CONNECTS):
        with socket.create_connection(("127.0.0.1", tcp_port)) as c:
            c.sendall(frame(BROADCAST, 7, b""))
    seconds = time.monotonic() - begin
    assert d.request({"method": "echo"}) == {"method": "echo"}

    for text, fmt, _ in PLACES:
        d.wait_log('more lines like "%s"' % fmt, start=start, timeout=15)
    lines = d.lines[start:]
    # Bounded: a burst per place and second; the rest counted.
    bound = BURST * (int(seconds) + 2)
    for text, fmt, sent in PLACES:
        printed = sum(text in ln for ln in lines)
        held = sum(int(m.group(1)) for m in map(HELD.search, lines) if m and m.group(2) == fmt)
        assert 0 < printed <= bound and held > 0, (text, printed, held, seconds)
        assert printed + held <= sent, (text, printed, held)
    assert len(lines) < 20 * bound, len(lines)
