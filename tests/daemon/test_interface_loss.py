"""A port's interface deleted and made again under the same name, in network
namespaces (root only): the port tells its loss and its return once each and
serves again afterwards. The BACnet/IP port's sockets stay bound to the
address; the Ethernet port is bound to the new interface index."""

import subprocess
import time

import pytest

import bip_peer
from bip_peer import BROADCAST, UNICAST, Subnets, bip_port, bvll, function_of, npdu
from ether_capture import BCAST, PORT_MAC, RESOURCES, Peer, frame, veth_namespace
from netns import lab  # noqa: F401  (fixture)

WHO_IS_ROUTER = npdu(msg_type=0)
I_AM_ROUTER_TO_2 = npdu(msg_type=1) + b"\x00\x02"


def _lines(d, ifname: str) -> list[str]:
    return [line for line in d.lines if f"interface({ifname})" in line]


def _wait_running(ifname: str, *ns: str):
    """Until the kernel reports the link up and running (it does so a moment
    after both veth ends are up): a port started before would rightly say
    its interface is lost, then back."""
    deadline = time.monotonic() + 10
    while "state UP" not in subprocess.run(["ip", *ns, "-o", "link", "show", ifname],
                                           capture_output=True, text=True).stdout:
        assert time.monotonic() < deadline, f"{ifname} not running"
        time.sleep(0.01)


def test_bip_port_tells_loss_and_return(lab, routerd):  # noqa: F811
    net = Subnets(lab)
    for ifname in ("r1", "r2"):
        _wait_running(ifname, "-n", net.r.name)
    d = routerd(network={"port": [bip_port(1, "n1"), bip_port(2, "n2")]}, resource=bip_peer.RESOURCES)

    def router_answers():
        station, subnet = net.station_1(), net.subnet_1()
        try:
            station.send(bvll(UNICAST, WHO_IS_ROUTER), (bip_peer.ROUTER_1, 47808))
            subnet.expect(lambda m: function_of(m) == BROADCAST and m[4:] == I_AM_ROUTER_TO_2)
        finally:
            station.sock.close()
            subnet.sock.close()

    router_answers()
    net.r.ip("link", "del", "r1")  # takes a1 with it
    d.wait_log("[WARN]dl_ifwatch_check: port(0) interface(r1) lost")
    lab.veth(net.r, "r1", "10.77.1.1/24", net.a, "a1", "10.77.1.2/24")
    d.wait_log("[INFO]dl_ifwatch_check: port(0) interface(r1) back")
    router_answers()
    assert _lines(d, "r1") == ["[WARN]dl_ifwatch_check: port(0) interface(r1) lost",
                               "[INFO]dl_ifwatch_check: port(0) interface(r1) back"]
    assert _lines(d, "r2") == []


def _ip(cmd: str):
    subprocess.run(cmd.split(), check=True, capture_output=True)


@pytest.fixture
def netns():
    with veth_namespace():
        yield


def test_ether_port_tells_loss_and_return_and_follows_the_new_index(netns, routerd):
    net = {"port": [{"enable": True, "net_num": 5, "dl_type": "ETH", "resource_name": "lan"},
                    {"enable": True, "net_num": 2, "dl_type": "DUMMY"}]}
    _wait_running("eth_port")
    d = routerd(network=net, resource=RESOURCES)

    def router_answers() -> bytes:
        """The hardware address the port answers from."""
        peer = Peer()
        try:
            peer.send(frame(BCAST, WHO_IS_ROUTER))
            return peer.wait_for(lambda f: f[17:17 + len(I_AM_ROUTER_TO_2)] == I_AM_ROUTER_TO_2)[6:12]
        finally:
            peer.close()

    assert router_answers() == PORT_MAC
    _ip("ip link del eth_port")
    d.wait_log("[WARN]dl_ifwatch_check: port(0) interface(eth_port) lost")
    # Made again with a new index and a new hardware address.
    _ip("ip link add eth_port type veth peer name eth_peer")
    _ip("ip link set eth_port address 02:00:5e:10:00:07 up")
    _ip("ip link set eth_peer address 02:00:5e:10:00:02 up")
    d.wait_log("[INFO]dl_ifwatch_check: port(0) interface(eth_port) back")
    assert router_answers() == bytes.fromhex("02005e100007")
    assert _lines(d, "eth_port") == ["[WARN]dl_ifwatch_check: port(0) interface(eth_port) lost",
                                     "[INFO]dl_ifwatch_check: port(0) interface(eth_port) back"], d.lines
