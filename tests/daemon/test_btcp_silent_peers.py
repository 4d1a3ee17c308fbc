"""Connections that never say hello on a TCP datalink server port of the real
routerd: they cannot push an identified station off the port, and the port
closes them after its hello deadline of 5 s."""

import socket
import struct
import time

from btcp_peer import Peer, btcp_port, free_tcp_port

MAX_CONNS = 128
# sock_diag (linux/sock_diag.h, linux/inet_diag.h, linux/netlink.h)
NETLINK_SOCK_DIAG = 4
SOCK_DIAG_BY_FAMILY = 20
NLM_F_REQUEST, NLM_F_DUMP = 0x1, 0x300
NLMSG_ERROR, NLMSG_DONE = 2, 3
TCP_LISTEN = 10
WHO_IS = bytes.fromhex("01 00 10 08")


def accept_queue(tcp: int) -> int:
    """Connections waiting in the accept queue of the listener on 127.0.0.1:tcp.
    Asked of the kernel for listening sockets only (sock_diag): reading
    /proc/net/tcp instead costs time with every socket of the machine's
    other tests, enough under load to let the first silent connections
    reach their hello deadline before the last one is made."""
    req = struct.pack("=BBBBI", socket.AF_INET, socket.IPPROTO_TCP, 0, 0, 1 << TCP_LISTEN) + bytes(48)
    msg = struct.pack("=IHHII", 16 + len(req), SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_DUMP, 1, 0) + req
    with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, NETLINK_SOCK_DIAG) as nl:
        nl.send(msg)
        while True:
            data = nl.recv(65536)
            at = 0
            while at + 16 <= len(data):
                length, kind = struct.unpack_from("=IH", data, at)
                if kind == NLMSG_DONE:
                    raise AssertionError(f"no listener on port {tcp}")
                if kind == NLMSG_ERROR:
                    raise AssertionError("sock_diag request refused")
                sport = struct.unpack_from(">H", data, at + 16 + 4)[0]
                if sport == tcp:
                    return struct.unpack_from("=I", data, at + 16 + 56)[0]  # idiag_rqueue
                at += (length + 3) & ~3


def connect_accepted(tcp: int) -> socket.socket:
    """A connection that the daemon has accepted. The port listens with a
    backlog of 1, so connecting before the previous one is accepted would
    wait a second for a dropped SYN to be sent again."""
    s = socket.create_connection(("127.0.0.1", tcp), timeout=5.0)
    deadline = time.monotonic() + 5
    while accept_queue(tcp):
        assert time.monotonic() < deadline, "not accepted"
        time.sleep(0.0005)
    return s


def test_silent_connections_do_not_push_out_a_station(routerd):
    tcp = free_tcp_port()
    d = routerd(network={"port": [btcp_port(tcp, net=1, station=1)]})
    a = Peer(tcp, mac=5)
    d.wait_log("port(0) mac(5) is connecting")
    silent = []
    try:
        for _ in range(MAX_CONNS):
            silent.append(connect_accepted(tcp))
        # The last of them is the 129th connection: room is made among the silent ones.
        assert "drop mac(255)" in d.wait_log("too many connections, drop mac(")
        b = Peer(tcp, mac=6)
        d.wait_log("port(0) mac(6) is connecting")
        mark = a.mark()
        b.send(5, WHO_IS)
        assert a.wait_for(lambda n: n == WHO_IS, start=mark) == (5, 6, WHO_IS)
        assert not a.closed
        assert d.log_count("drop mac(5)") == d.log_count("drop mac(6)") == 0

        # Past the deadline the silent connections are closed; the stations stay.
        started = time.monotonic()
        d.wait_log("no hello within 5000 ms, close", timeout=10)
        for s in silent:
            s.settimeout(max(0.1, started + 10 - time.monotonic()))
            try:  # broadcasts of the router may come before the end
                while s.recv(4096):
                    pass
            except ConnectionResetError:
                pass
        mark = b.mark()
        a.send(6, WHO_IS)
        assert b.wait_for(lambda n: n == WHO_IS, start=mark) == (6, 5, WHO_IS)
        assert not a.closed and not b.closed
    finally:
        for s in silent:
            s.close()
