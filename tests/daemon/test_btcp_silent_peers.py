"""Connections that never say hello on a TCP datalink server port of the real
routerd: they cannot push an identified station off the port, and the port
closes them after its hello deadline of 5 s."""

import socket
import struct
import time

import pytest

import netns
from btcp_peer import Peer, btcp_port
from netns import lab  # noqa: F401  (fixture)
from ports import free_port

MAX_CONNS = 128
WHO_IS = bytes.fromhex("01 00 10 08")
NETLINK_SOCK_DIAG, SOCK_DIAG_BY_FAMILY = 4, 20
NLM_F_REQUEST, NLM_F_DUMP = 0x1, 0x300
NLMSG_ERROR, NLMSG_DONE = 2, 3
TCPF_LISTEN = 1 << 10


@pytest.fixture
def quiet_net(request):
    """As root, a network namespace of the test's own: its socket table stays
    short to read while the machine runs other tests, so the 129 connections
    are made well inside the deadline. Otherwise the host's."""
    if netns.available() is None:
        lab = request.getfixturevalue("lab")
        lab.enter(lab.ns("b"))


def accept_queue(tcp: int) -> int:
    """Connections waiting in the accept queue of the listener on 127.0.0.1:tcp.
    Asked of sock_diag: reading /proc/net/tcp walks every socket of the host and
    takes milliseconds, too slow for 128 connections inside the deadline."""
    req = struct.pack("=BBBBI", socket.AF_INET, socket.IPPROTO_TCP, 0, 0, TCPF_LISTEN)
    req += struct.pack(">HH", tcp, 0) + bytes(32) + struct.pack("=III", 0, 0xFFFFFFFF, 0xFFFFFFFF)
    with socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_SOCK_DIAG) as nl:
        nl.send(struct.pack("=IHHII", 16 + len(req), SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_DUMP, 1, 0) + req)
        while True:
            data = nl.recv(65536)
            at = 0
            while at < len(data):
                length, kind = struct.unpack_from("=IH", data, at)
                assert kind not in (NLMSG_ERROR, NLMSG_DONE), f"no listener on port {tcp}"
                # inet_diag_msg: family, state, timer, retrans, the socket id (source port first), expires, rqueue
                if struct.unpack_from(">H", data, at + 20)[0] == tcp:
                    return struct.unpack_from("=I", data, at + 72)[0]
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


def test_silent_connections_do_not_push_out_a_station(quiet_net, routerd):
    tcp = free_port()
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
