"""Stations of a TCP datalink port that reconnect in a burst (after a network
outage or a restart of their own) all get through at once: none of their
handshakes is dropped by the listener and retransmitted a second later."""

import select
import socket
import struct

from btcp_peer import BROADCAST, btcp_port, frame
from ports import free_port

STATIONS = 20
ROUTER_MAC = 1
# An unknown network-layer message to the router, answered with
# Reject-Message-To-Network reason 3: the station's frames were handled.
PROBE = bytes.fromhex("01 80 80 05 a1 7e")
REJECT = bytes.fromhex("01 80 03 03 00 00")
TCPI_TOTAL_RETRANS = 100  # offset of the u32 in struct tcp_info


def total_retrans(s: socket.socket) -> int:
    info = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 104)
    return struct.unpack_from("I", info, TCPI_TOTAL_RETRANS)[0]


def recv_frame(s: socket.socket) -> bytes:
    head = b""
    while len(head) < 7:
        part = s.recv(7 - len(head))
        assert part, "closed by the router"
        head += part
    body = b""
    n = struct.unpack(">H", head[5:7])[0]
    while len(body) < n:
        part = s.recv(n - len(body))
        assert part, "closed by the router"
        body += part
    return body


def burst(tcp_port: int):
    socks = []
    for mac in range(10, 10 + STATIONS):
        s = socket.socket()
        s.setblocking(False)
        assert s.connect_ex(("127.0.0.1", tcp_port)) in (0, 115)  # EINPROGRESS
        socks.append((mac, s))
    for mac, s in socks:
        _, w, _ = select.select([], [s], [], 10)
        assert w and s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0, f"station {mac} not connected"
        s.setblocking(True)
        s.settimeout(10)
        s.sendall(frame(BROADCAST, mac, b"") + frame(ROUTER_MAC, mac, PROBE))
    for mac, s in socks:
        while recv_frame(s) != REJECT:
            pass
    retrans = {mac: total_retrans(s) for mac, s in socks}
    for _, s in socks:
        s.close()
    return retrans


def test_a_burst_of_reconnecting_stations_meets_no_dropped_handshake(routerd):
    tcp_port = free_port()
    # Two ports: a router, which answers network-layer messages.
    d = routerd(network={"port": [btcp_port(tcp_port, 1, ROUTER_MAC), btcp_port(free_port(), 2, ROUTER_MAC)]},
                resource={})
    d.wait_started()
    for cycle in range(3):
        retrans = burst(tcp_port)
        assert all(n == 0 for n in retrans.values()), f"cycle {cycle}: retransmissions {retrans}"
    assert d.request({"method": "echo"}) == {"method": "echo"}
