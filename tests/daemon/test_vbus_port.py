"""The virtual bus as a port of the real routerd, on the loopback interface
(no root): a second one is refused at start; the router routes to the bus's
network, where a request for a MAC without a virtual device is dropped with
its line, while the router's own device still answers from the other side."""

import socket

from bip_peer import bvll, npdu
from ports import free_port

RESOURCES = {"lo": {"type": "ETH", "ifname": "lo"}}
UNICAST = 0x0A


def network(udp_port, *extra):
    return {"port": [{"enable": True, "net_num": 1, "dl_type": "BIP", "resource_name": "lo", "udp_port": udp_port},
                     {"enable": True, "net_num": 3, "dl_type": "VBUS"}, *extra]}


def test_a_second_bus_fails_the_start(routerd):
    second = {"enable": True, "net_num": 4, "dl_type": "VBUS"}
    d = routerd(network=network(free_port(), second), resource=RESOURCES, ready=False)
    assert d.wait_exit() == 69
    assert "[ERROR]vbus_port_create: vbus port already inited" in d.lines
    assert "[ERROR]datalink_port_create: create vbus failed" in d.lines


def test_requests_reach_the_bus(routerd):
    udp_port = free_port()
    d = routerd(network=network(udp_port), resource=RESOURCES)
    d.wait_log("[INFO]route_add_direct_entry: bind direct net(3) on port(1)")
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(3)
    read_name = bytes.fromhex("00 05 01 0c 0c 02 3f ff ff 19 4d")  # ReadProperty Object_Name of "this device"
    s.sendto(bvll(UNICAST, npdu(read_name, dnet=3, dadr=b"\x05", expecting_reply=True)), ("127.0.0.1", udp_port))
    d.wait_log("[ERROR]vbus_handle_apdu: unregistered app layer on vbus mac(5)")
    s.sendto(bvll(UNICAST, bytes.fromhex("01 04") + read_name), ("127.0.0.1", udp_port))
    answer, _ = s.recvfrom(1500)
    assert answer[6] == 0x30 and answer[8] == 0x0C, answer.hex()  # the router's ComplexACK
