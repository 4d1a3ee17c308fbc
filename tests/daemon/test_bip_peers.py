"""An independent BACnet/IP stack (@bacnet-js/client, tests/peers) on both of
routerd's networks: a client on network 1 finds a device on network 2 with a
global Who-Is and reads its Object_Name through routerd, while dumpcap records
both links and tshark decodes every frame (root only)."""

import json
import shutil
import subprocess

import pytest

from bip_peer import RESOURCES, Lines, Subnets, bip_port
from live_wire import LiveWire
from netns import lab  # noqa: F401  (fixture)
from routerd_harness import src_dir

PEERS = src_dir() / "tests" / "peers"
SCRIPT = PEERS / "bip_peer.js"
INSTANCE = 4711
DEVICE_MAC = [10, 77, 2, 2, 0xBA, 0xC0]
CLIENT_MAC = [10, 77, 1, 2, 0xBA, 0xC0]

pytestmark = pytest.mark.skipif(
    not (shutil.which("node") and shutil.which("dumpcap") and shutil.which("tshark")
         and (PEERS / "node_modules" / "@bacnet-js" / "client").is_dir()),
    reason="needs node with tests/peers/node_modules (scripts/setup.sh), dumpcap and tshark")


def node(ns, role, broadcast):
    p = ns.popen(["node", str(SCRIPT), role, broadcast, str(INSTANCE)], stdout=subprocess.PIPE,
                 stderr=subprocess.STDOUT)
    return p, Lines(p.stdout)


def test_bacnet_js_client_reads_a_device_through_routerd(lab, routerd, tmp_path):
    net = Subnets(lab)
    d = routerd(network={"port": [bip_port(1, "n1"), bip_port(2, "n2")]}, resource=RESOURCES)
    d.wait_log("[INFO]route_add_direct_entry: bind direct net(2) on port(1)")
    fields = ["ip.src", "ip.dst", "bvlc.function", "bacnet.dnet", "bacnet.snet", "bacnet.hopc",
              "bacapp.type", "bacapp.confirmed_service", "bacapp.unconfirmed_service",
              "_ws.malformed", "_ws.expert.severity"]
    cap = LiveWire(net.r, ["r1", "r2"], "udp port 47808",
                   ["-T", "fields", "-E", "separator=|", *sum((["-e", f] for f in fields), [])])
    wire = Lines(cap.stdout)

    device, device_out = node(net.b, "device", "10.77.2.255")
    device_out.wait('{"ready":true}')
    client, client_out = node(net.a, "client", "10.77.1.255")
    assert client.wait(15) == 0, client_out.lines + device_out.lines + d.lines[-20:]
    iam = json.loads(client_out.wait('"iam"'))["iam"]
    assert (iam["address"], iam["net"], iam["adr"]) == ("10.77.1.1", 2, DEVICE_MAC)
    assert json.loads(client_out.wait('"value"'))["value"] == [f"routerd-peer-{INSTANCE}"]
    asked = json.loads(device_out.wait('"readProperty"'))["readProperty"]
    assert (asked["sender"]["address"], asked["sender"]["net"], asked["sender"]["adr"]) == \
        ("10.77.2.1", 1, CLIENT_MAC)
    b_ucast, b_bcast = "0x0a", "0x0b"
    expected = {
        # Who-Is for the instance, broadcast on network 1 and relayed to network 2
        ("10.77.1.2", "10.77.1.255", b_bcast, "65535", "", "255", "1", "", "8"),
        ("10.77.2.1", "10.77.2.255", b_bcast, "65535", "1", "254", "1", "", "8"),
        # the device's global I-Am, and its relayed copy on network 1
        ("10.77.2.2", "10.77.2.255", b_bcast, "65535", "", "255", "1", "", "0"),
        ("10.77.1.1", "10.77.1.255", b_bcast, "65535", "2", "254", "1", "", "0"),
        # ReadProperty to network 2 through the router, delivered there with SNET 1
        ("10.77.1.2", "10.77.1.1", b_ucast, "2", "", "255", "0", "12", ""),
        ("10.77.2.1", "10.77.2.2", b_ucast, "", "1", "", "0", "12", ""),
        # the ReadProperty-Ack on its way back
        ("10.77.2.2", "10.77.2.1", b_ucast, "1", "", "255", "3", "12", ""),
        ("10.77.1.1", "10.77.1.2", b_ucast, "", "2", "", "3", "12", ""),
    }
    # tshark prints a frame once its capture buffer is handed over; wait for all.
    with wire.cond:
        done = wire.cond.wait_for(lambda: expected <= {tuple(s.split("|"))[:9] for s in wire.lines}, 10)
        frames = [tuple(s.split("|")) for s in wire.lines]
    assert done, sorted(frames)
    # Decoded without a malformed frame or an expert note of error level (0x800000).
    assert [f for f in frames if f[9] or any(int(v) >= 0x800000 for v in f[10].split(",") if v)] == []
