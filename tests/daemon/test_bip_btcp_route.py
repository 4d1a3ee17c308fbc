"""routerd routes between a BACnet/IP port on the loopback interface
(network 1) and a TCP-datalink server port (network 2); the stations are a
UDP socket and a TCP-frame client written here (no root needed)."""

import socket
import struct

import pytest

from bip_peer import BROADCAST, GLOBAL, UNICAST, Peer, bvll, carries, npdu, tagged_apdu
from ports import free_port

ROUTER_MAC = 1  # routerd's own station on the TCP datalink
TCP_MAC = 5


class TcpStation:
    """A TCP-datalink client: 7-byte header "BAC", destination, source, u16
    big-endian NPDU length, then the NPDU; a hello (length 0) announces its MAC."""

    def __init__(self, addr, own_mac: int):
        self.mac = own_mac
        self.sock = socket.create_connection(addr, timeout=5)
        self.rx = b""
        self.send(255, b"")

    def send(self, dst: int, npdu_bytes: bytes):
        self.sock.sendall(b"BAC" + struct.pack(">BBH", dst, self.mac, len(npdu_bytes)) + npdu_bytes)

    def frame(self) -> tuple[int, int, bytes]:
        """(destination, source, NPDU) of the next frame."""
        while True:
            if len(self.rx) >= 7:
                assert self.rx[:3] == b"BAC", self.rx[:16]
                dst, src, n = struct.unpack(">BBH", self.rx[3:7])
                if len(self.rx) >= 7 + n:
                    body, self.rx = self.rx[7:7 + n], self.rx[7 + n:]
                    return dst, src, body
            part = self.sock.recv(4096)
            assert part, "routerd closed the connection"
            self.rx += part

    def frame_carrying(self, apdu: bytes):
        while True:
            f = self.frame()
            if f[2].endswith(apdu):
                return f


@pytest.fixture
def router(routerd):
    udp_port, tcp_port = free_port(), free_port()
    d = routerd(network={"port": [
        {"enable": True, "net_num": 1, "dl_type": "BIP", "resource_name": "lo", "udp_port": udp_port},
        {"enable": True, "net_num": 2, "dl_type": "BTCP", "listen": f"127.0.0.1:{tcp_port}",
         "this_station": ROUTER_MAC},
    ]}, resource={"lo": {"type": "ETH", "ifname": "lo"}})
    d.wait_log("[INFO]route_add_direct_entry: bind direct net(2) on port(1)")
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    # routerd's subnet broadcasts on lo; both sockets take this address with SO_REUSEADDR
    bcast = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    bcast.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    bcast.bind(("127.255.255.255", udp_port))
    tcp = TcpStation(("127.0.0.1", tcp_port), TCP_MAC)
    d.wait_log(f"[INFO]btcp_conn_frame: port(1) mac({TCP_MAC}) is connecting")
    yield d, Peer(udp, "bip station"), Peer(bcast, "bip subnet"), tcp, ("127.0.0.1", udp_port)
    for s in (udp, bcast, tcp.sock):
        s.close()


def test_unicasts_and_global_broadcasts_cross_between_bip_and_tcp(router):
    d, station, subnet, tcp, to = router
    station.sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    station_mac = station.mac

    # B/IP -> TCP, directly attached network 2: DNET goes, SNET/SADR of network 1 come.
    apdu = tagged_apdu(1)
    station.send(bvll(UNICAST, npdu(apdu, dnet=2, dadr=bytes([TCP_MAC]), expecting_reply=True)), to)
    assert tcp.frame_carrying(apdu) == (TCP_MAC, ROUTER_MAC,
                                        npdu(apdu, snet=1, sadr=station_mac, expecting_reply=True))

    # TCP -> B/IP: an Original-Unicast-NPDU to the station with SNET 2 / SADR the TCP MAC.
    apdu = tagged_apdu(2)
    tcp.send(ROUTER_MAC, npdu(apdu, dnet=1, dadr=station_mac))
    got = station.expect(carries(apdu))
    assert got == bvll(UNICAST, npdu(apdu, snet=2, sadr=bytes([TCP_MAC])))

    # A global broadcast from TCP goes out as an Original-Broadcast-NPDU on the subnet,
    # hop count one less, DNET kept.
    apdu = tagged_apdu(3)
    tcp.send(255, npdu(apdu, dnet=GLOBAL))
    assert subnet.expect(carries(apdu)) == bvll(BROADCAST, npdu(apdu, dnet=GLOBAL, snet=2,
                                                                sadr=bytes([TCP_MAC]), hop=254))

    # ... and one from the B/IP subnet reaches the TCP station as a broadcast frame.
    apdu = tagged_apdu(4)
    station.send(bvll(BROADCAST, npdu(apdu, dnet=GLOBAL)), ("127.255.255.255", to[1]))
    assert tcp.frame_carrying(apdu) == (255, ROUTER_MAC, npdu(apdu, dnet=GLOBAL, snet=1, sadr=station_mac,
                                                               hop=254))
    mib = d.request({"method": "get port mib", "port_id": 1, "clear": False})["result"]
    assert mib["tx_ok"] >= 2 and mib["rx_ok"] >= 2
