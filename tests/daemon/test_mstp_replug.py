"""An MS/TP adapter that drops off USB and comes back (a brown-out, a hub
reset): routerd routes between B/IP (net 1 on lo) and the simulator's
adapter (net 2, station 5 a scripted device); the adapter is unplugged with
requests queued for the line and plugged in again, and the port starts
afresh on it by itself: one line for the loss, one for the return, and a
ReadProperty answered through the port afterwards."""

import socket

import pytest

from bip_peer import UNICAST, Peer, bvll, npdu
from ports import free_port
from usbsim_line import Usbsim

H = bytes.fromhex
READ = H("00 05 07 0c 0c 02 00 03 ed 19 55")  # ReadProperty device,1005 present-value
ACK = H("30 07 0c 0c 02 00 03 ed 19 55 3e 44 42 28 00 00 3f")
GONE = "[ERROR]_fail_cb: port(1) adapter gone"
BACK = "[INFO]_adapter_watch: port(1) adapter back, restart it"


@pytest.fixture
def router(routerd, tmp_path):
    sim = Usbsim(tmp_path, "L baud=38400 max_master=15 station=5:device:1005", ["adapter A1 engine=mstp line=L"])
    udp_port = free_port()
    d = routerd(network={"port": [
        {"enable": True, "net_num": 1, "dl_type": "BIP", "resource_name": "lo", "udp_port": udp_port},
        {"enable": True, "net_num": 2, "dl_type": "MSTP", "resource_name": "rs485", "baudrate": 38400,
         "this_station": 3, "max_master": 15},
    ]}, resource={"lo": {"type": "ETH", "ifname": "lo"}, "rs485": {"type": "USB", "ifname": "0:0"}},
        env=sim.env())
    d.wait_log("[INFO]route_add_direct_entry: bind direct net(2) on port(1)", timeout=20)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    yield d, sim, Peer(udp, "bip client"), ("127.0.0.1", udp_port)
    udp.close()
    d.stop()
    sim.close()


def read_through(client, to, timeout):
    client.send(bvll(UNICAST, npdu(READ, dnet=2, dadr=b"\x05", expecting_reply=True)), to)
    return client.expect(lambda m: m.endswith(ACK), timeout=timeout)


def test_a_replugged_adapter_gets_its_port_back(router):
    d, sim, client, to = router
    read_through(client, to, 15)

    # Requests on their way to the line when the adapter goes.
    for _ in range(8):
        client.send(bvll(UNICAST, npdu(READ, dnet=2, dadr=b"\x05", expecting_reply=True)), to)
    assert sim.command("unplug A1") == "ok"
    d.wait_log(GONE)
    # Offered while the adapter is away: they go nowhere.
    for _ in range(4):
        client.send(bvll(UNICAST, npdu(READ, dnet=2, dadr=b"\x05", expecting_reply=True)), to)
    assert d.request({"method": "echo"}) == {"method": "echo"}

    mark = len(d.lines)
    assert sim.command("plug A1") == "ok"
    d.wait_log(BACK, start=mark)
    # A fresh start: the adapter joins the line again, and the device answers through it.
    read_through(client, to, 15)
    mib = d.request({"method": "get port mib", "port_id": 1, "clear": False})["result"]
    assert mib["failed"] is False and mib["restarts"] == 1, mib
    assert d.log_count("adapter gone") == 1 and d.log_count("adapter back") == 1
    assert d.log_count("disable interface failed") == 0
