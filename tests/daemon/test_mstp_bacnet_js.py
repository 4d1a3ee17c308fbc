"""An independent BACnet/IP client (@bacnet-js/client, tests/peers/
device_client.js) in namespace a reaches a scripted device on the simulated
MS/TP line behind routerd: Who-Is with limits finds device 1005 and a routed
ReadProperty through DNET 2 / DADR 05 gets its answer (root only)."""

import shutil

import pytest

from bip_peer import RESOURCES, Subnets, bip_port
from netns import lab  # noqa: F401  (fixture)
from test_device_discovery import PEERS, client
from usbsim_line import Usbsim

pytestmark = pytest.mark.skipif(
    not (shutil.which("node") and (PEERS / "node_modules" / "@bacnet-js" / "client").is_dir()),
    reason="needs node with tests/peers/node_modules (scripts/setup.sh)")


def test_bacnet_js_client_finds_and_reads_an_mstp_device(lab, routerd, tmp_path):
    net = Subnets(lab)
    sim = Usbsim(tmp_path, "L baud=38400 max_master=15 station=5:device:1005", ["adapter A1 engine=mstp line=L"])
    try:
        d = routerd(network={"port": [
            bip_port(1, "n1"),
            {"enable": True, "net_num": 2, "dl_type": "MSTP", "resource_name": "rs485", "baudrate": 38400,
             "this_station": 3, "max_master": 15}]},
            resource={**RESOURCES, "rs485": {"type": "USB", "ifname": "0:0"}}, env=sim.env())
        d.wait_log("[INFO]route_add_direct_entry: bind direct net(2) on port(1)", timeout=20)
        found = [x for x in client(net.a, "10.77.1.255", "whois", 1005, 1005) if "iam" in x]
        assert len(found) == 1, found
        assert found[0]["iam"]["deviceId"] == 1005
        # From the router's address, with the device's SNET 2 / SADR 05.
        sender = found[0]["sender"]
        assert (sender["address"], sender["net"], sender["adr"]) == ("10.77.1.1", 2, [5]), found[0]
        assert client(net.a, "10.77.1.255", "read", "10.77.1.1", 2, "5", 1005) == [{"value": [42]}]
        d.stop()
    finally:
        sim.close()
