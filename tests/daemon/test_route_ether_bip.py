"""routerd routing between a BACnet/Ethernet port (net 1 on the veth end
eth_port) and a BACnet/IP port (net 2 on bip_port, 192.0.2.1:47808) whose
station 192.0.2.2:47808 sits in a namespace of its own behind bip_peer: what
each side receives, byte for byte, and tshark's reading of both links."""

import contextlib
import socket
import struct
import subprocess

import pytest

from ether_capture import (BCAST, PEER_MAC, PORT_MAC, RESOURCES, Peer, entered, far_namespace, frame, pcap_file,
                           tshark, veth_namespace)

H = bytes.fromhex
ROUTER_IP, STATION_IP, SUBNET_BCAST, UDP = "192.0.2.1", "192.0.2.2", "192.0.2.255", 47808
STATION_MAC = socket.inet_aton(STATION_IP) + struct.pack(">H", UDP)  # c0 00 02 02 ba c0

NETWORK = {"port": [{"enable": True, "net_num": 1, "dl_type": "ETH", "resource_name": "lan"},
                    {"enable": True, "net_num": 2, "dl_type": "BIP", "resource_name": "ip", "udp_port": UDP}]}

ORIGINAL_UNICAST, ORIGINAL_BROADCAST = 0x0A, 0x0B

# ReadProperty (device 1, present-value) and its Complex-ACK, as APDUs.
READ = H("00 05 01 0c 0c 02 00 00 01 19 55")
ACK = H("30 01 0c 0c 02 00 00 01 19 55 3e 44 00 00 00 00 3f")
WHOIS = H("10 08")
# tshark's Info column for each.
INFO_READ = "Confirmed-REQ   readProperty[  1] device,1 present-value "
INFO_ACK = "Complex-ACK     readProperty[  1] device,1 present-value "
INFO_WHOIS = "Unconfirmed-REQ who-Is "


def bvll(function: int, npdu: bytes) -> bytes:
    return bytes([0x81, function]) + struct.pack(">H", len(npdu) + 4) + npdu


def ip(*args: str):
    subprocess.run(["ip", *args], check=True, capture_output=True)


def apdu_fields(wire: Peer, *fields: str) -> list[str]:
    """The fields and Info of the BACnet APDUs in the capture of a link (the
    rest is start-up messages, ARP and IPv6, and the router's own device
    announcing itself); nothing there may be malformed."""
    own = "bacapp.instance_number == 260001 && bacapp.unconfirmed_service == 0"
    return tshark(pcap_file(wire.drain()), "-Y", f"bacnet.control_net == 0 && !({own})", "-T", "fields",
                  "-E", "separator=,", *(a for f in fields for a in ("-e", f)), "-e", "_ws.col.Info")


class Station:
    """The BACnet/IP station: its UDP socket and, under it, the wire."""

    def __init__(self):
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        self.udp.bind(("", UDP))
        self.udp.settimeout(3)
        self.wire = Peer("bip_peer")

    def close(self):
        self.udp.close()
        self.wire.close()

    def send(self, datagram: bytes, to: str = ROUTER_IP):
        assert self.udp.sendto(datagram, (to, UDP)) == len(datagram)

    def wait_for(self, datagram: bytes):
        """Reads until the router has sent this datagram (others are skipped)."""
        while True:
            data, src = self.udp.recvfrom(2000)
            if src == (ROUTER_IP, UDP) and data == datagram:
                return


@pytest.fixture
def router(routerd):
    with veth_namespace(), far_namespace("bip_port", "bip_peer") as far, contextlib.ExitStack() as sockets:
        ip("addr", "add", f"{ROUTER_IP}/24", "brd", "+", "dev", "bip_port")
        ip("link", "set", "bip_port", "up")
        with entered(far):
            ip("addr", "add", f"{STATION_IP}/24", "brd", "+", "dev", "bip_peer")
            ip("link", "set", "bip_peer", "up")
            station = sockets.enter_context(contextlib.closing(Station()))
        eth = sockets.enter_context(contextlib.closing(Peer()))
        # A socket does not see its own sends: a second one records the link.
        eth_wire = sockets.enter_context(contextlib.closing(Peer()))
        d = routerd(network=NETWORK, resource={**RESOURCES, "ip": {"type": "ETH", "ifname": "bip_port"}})
        # Both ports run once each has told its network number.
        eth.wait_for(lambda f: f == frame(BCAST, H("018013000101"), src=PORT_MAC))
        station.wait_for(bvll(ORIGINAL_BROADCAST, H("018013000201")))
        yield d, eth, eth_wire, station


def test_routes_between_ethernet_and_bacnet_ip(router):
    d, eth, eth_wire, station = router
    # Ethernet to BACnet/IP: DNET goes, SNET 1 with the sender's MAC comes in.
    for dst, npdu, datagram in [
        (BCAST, H("01 20 0002 00 ff") + WHOIS,
         bvll(ORIGINAL_BROADCAST, H("01 08 0001 06") + PEER_MAC + WHOIS)),
        (PORT_MAC, H("01 24 0002 06") + STATION_MAC + H("ff") + READ,
         bvll(ORIGINAL_UNICAST, H("01 0c 0001 06") + PEER_MAC + READ)),
    ]:
        eth.send(frame(dst, npdu))
        station.wait_for(datagram)
    # And back: SNET 2 with the station's B/IP address, in a padded 802.3/LLC frame.
    for function, to, npdu, out in [
        (ORIGINAL_UNICAST, ROUTER_IP, H("01 20 0001 06") + PEER_MAC + H("ff") + ACK,
         frame(PEER_MAC, H("01 08 0002 06") + STATION_MAC + ACK, src=PORT_MAC)),
        (ORIGINAL_BROADCAST, SUBNET_BCAST, H("01 20 0001 00 ff") + WHOIS,
         frame(BCAST, H("01 08 0002 06") + STATION_MAC + WHOIS, src=PORT_MAC)),
    ]:
        station.send(bvll(function, npdu), to)
        got = eth.wait_for(lambda f: f[6:12] == PORT_MAC and f[17:20] == H("01 08 00"))
        assert got == out and len(got) == 60, got.hex()

    eth_lines = apdu_fields(eth_wire, "eth.src", "eth.dst", "llc.dsap", "bacnet.dnet", "bacnet.snet",
                            "bacnet.sadr_eth")
    assert eth_lines == [
        "02:00:5e:10:00:02,ff:ff:ff:ff:ff:ff,0x82,2,,," + INFO_WHOIS,
        "02:00:5e:10:00:02,02:00:5e:10:00:01,0x82,2,,," + INFO_READ,
        "02:00:5e:10:00:01,02:00:5e:10:00:02,0x82,,2,c0:00:02:02:ba:c0," + INFO_ACK,
        "02:00:5e:10:00:01,ff:ff:ff:ff:ff:ff,0x82,,2,c0:00:02:02:ba:c0," + INFO_WHOIS,
    ], eth_lines
    bip_lines = apdu_fields(station.wire, "ip.src", "ip.dst", "udp.dstport", "bvlc.function", "bacnet.dnet",
                            "bacnet.snet", "bacnet.sadr_eth")
    assert bip_lines == [
        "192.0.2.1,192.0.2.255,47808,0x0b,,1,02:00:5e:10:00:02," + INFO_WHOIS,
        "192.0.2.1,192.0.2.2,47808,0x0a,,1,02:00:5e:10:00:02," + INFO_READ,
        "192.0.2.2,192.0.2.1,47808,0x0a,1,,," + INFO_ACK,
        "192.0.2.2,192.0.2.255,47808,0x0b,1,,," + INFO_WHOIS,
    ], bip_lines
    assert not [line for line in d.lines if line.startswith(("[WARN]", "[ERROR]"))], d.lines
