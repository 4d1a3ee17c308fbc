"""The router's own device seen by an independent BACnet/IP client
(@bacnet-js/client, tests/peers/device_client.js) in network namespaces:
Who-Is and I-Am, DeviceCommunicationControl disable, enable and timeout with
and without a password, also from a client two routers away whose requests
and answers travel through a second routerd; tshark decodes every frame
without a malformed-packet report (root only)."""

import json
import shutil
import subprocess
import time

import pytest

from bip_peer import RESOURCES, Lines, Subnets, bip_port
from live_wire import LiveWire
from netns import lab  # noqa: F401  (fixture)
from routerd_harness import src_dir

PEERS = src_dir() / "tests" / "peers"
SCRIPT = PEERS / "device_client.js"
INSTANCE = 260017
PASSWORD = "k9-Orvel"

pytestmark = pytest.mark.skipif(
    not (shutil.which("node") and shutil.which("tshark")
         and (PEERS / "node_modules" / "@bacnet-js" / "client").is_dir()),
    reason="needs node with tests/peers/node_modules (scripts/setup.sh) and tshark")


def app_conf(instance=INSTANCE):
    return {"default_device": {"instance": instance, "name": f"router-{instance}"}}


def client(ns, broadcast, *args, timeout=20):
    """Runs one device_client.js command in ns; its JSON lines."""
    p = ns.popen(["node", str(SCRIPT), broadcast, *map(str, args)], stdout=subprocess.PIPE,
                 stderr=subprocess.STDOUT)
    out, _ = p.communicate(timeout=timeout)
    return [json.loads(s) for s in out.decode().splitlines() if s.startswith("{")]


def iams(lines, instance=INSTANCE):
    return [x for x in lines if "iam" in x and x["iam"]["deviceId"] == instance]


class Wire:
    """tshark on the given interfaces of namespace ns: BACnet frames with their
    malformed and expert fields."""
    FIELDS = ["ip.src", "ip.dst", "bacnet.dnet", "bacnet.snet", "bacapp.type",
              "bacapp.confirmed_service", "bacapp.unconfirmed_service", "_ws.malformed", "_ws.expert.severity"]

    def __init__(self, ns, *ifaces):
        self.p = LiveWire(ns, list(ifaces), "udp port 47808",
                          ["-T", "fields", "-E", "separator=|", *sum((["-e", f] for f in self.FIELDS), [])])
        self.out = Lines(self.p.stdout)

    def wait_for(self, pred, timeout=10.0):
        with self.out.cond:
            ok = self.out.cond.wait_for(lambda: any(pred(tuple(s.split("|"))) for s in self.out.lines), timeout)
        assert ok, self.out.lines

    def frames(self, settle=1.5):
        time.sleep(settle)
        with self.out.cond:
            return [tuple(s.split("|")) for s in self.out.lines]

    @staticmethod
    def bad(frames):
        return [f for f in frames if f[7] or any(int(v) >= 0x800000 for v in f[8].split(",") if v)]


def test_who_is_and_dcc_on_the_routers_own_device(lab, routerd):
    net = Subnets(lab)
    wire = Wire(net.r, "r1", "r2")
    d = routerd(app=app_conf(), network={"port": [bip_port(1, "n1"), bip_port(2, "n2")]}, resource=RESOURCES)
    # Its announcement at start, a global I-Am, has gone before the client asks.
    wire.wait_for(lambda f: f[:2] == ("10.77.1.1", "10.77.1.255") and f[6] == "0")

    # Who-Is without limits and with limits around the instance: the router's I-Am.
    for args in ([], [INSTANCE, INSTANCE], [0, 4194303]):
        got = iams(client(net.a, "10.77.1.255", "whois", *args))
        assert len(got) == 1, (args, got)
        assert got[0]["sender"]["address"] == "10.77.1.1"
        p = got[0]["iam"]
        assert (p["maxApdu"], p["segmentation"], p["vendorId"]) == (1476, 3, 1441), p
    # From network 2 it answers there too; limits that exclude it: nothing.
    assert iams(client(net.b, "10.77.2.255", "whois"))[0]["sender"]["address"] == "10.77.2.1"
    assert iams(client(net.a, "10.77.1.255", "whois", INSTANCE + 1, INSTANCE + 5)) == []

    # Disable: only DCC is answered, until DCC enable.
    assert client(net.a, "10.77.1.255", "dcc", "10.77.1.1", "-", "-", 1, "-", "-") == [{"ack": True}]
    d.wait_log("[INFO]dcc_set_status_duration: disable communication")
    assert iams(client(net.a, "10.77.1.255", "whois")) == []
    assert "error" in client(net.a, "10.77.1.255", "read", "10.77.1.1", "-", "-", INSTANCE)[0]
    assert client(net.a, "10.77.1.255", "dcc", "10.77.1.1", "-", "-", 0, "-", "-") == [{"ack": True}]
    d.wait_log("[INFO]dcc_set_status_duration: enable communication")
    assert client(net.a, "10.77.1.255", "read", "10.77.1.1", "-", "-", INSTANCE) == [
        {"value": [f"router-{INSTANCE}"]}]

    # Disable for one minute: back by itself.
    assert client(net.b, "10.77.2.255", "dcc", "10.77.2.1", "-", "-", 1, 1, "-") == [{"ack": True}]
    start = time.monotonic()
    while True:
        if iams(client(net.a, "10.77.1.255", "whois")):
            break
        assert time.monotonic() - start < 90, "still disabled"
    assert time.monotonic() - start >= 50, "enabled again too early"

    frames = wire.frames()
    assert ("10.77.1.1", "10.77.1.2") in {f[:2] for f in frames if f[6] == "0"}, "I-Am answered to the asker"
    assert any(f[5] == "17" for f in frames), "the DCC requests were captured"
    assert Wire.bad(frames) == []


def test_dcc_password_from_two_routers_away(lab, routerd):
    # a -- r: routerd R1 (net 1, net 2) -- b: routerd R2 (net 2, net 3) -- c: the client
    net = Subnets(lab)
    c = lab.ns("c")
    lab.veth(net.b, "b3", "10.77.3.1/24", c, "c3", "10.77.3.2/24")
    update = {"app": {"default_device": {"instance": INSTANCE, "name": "far", "password": PASSWORD}}}
    r1 = routerd(app=app_conf(), update=update, network={"port": [bip_port(1, "n1"), bip_port(2, "n2")]},
                 resource=RESOURCES)
    r1.wait_log("[INFO]route_add_direct_entry: bind direct net(2) on port(1)")
    lab.enter(net.b)
    r2 = routerd(app=app_conf(INSTANCE + 1), network={"port": [bip_port(2, "n2"), bip_port(3, "n3")]},
                 resource={"n2": {"type": "ETH", "ifname": "b2"}, "n3": {"type": "ETH", "ifname": "b3"}})
    r2.wait_log("[INFO]route_add_direct_entry: bind direct net(3) on port(1)")
    wire = Wire(net.b, "b2", "b3")

    # R1's I-Am goes back along the Who-Is's path: to network 3 through R2
    # (its announcement at start may be heard as well).
    got = iams(client(c, "10.77.3.255", "whois", INSTANCE, INSTANCE))
    assert got, got
    sender = got[-1]["sender"]
    assert all(x["sender"] == sender for x in got), got
    assert (sender["address"], sender["net"]) == ("10.77.3.1", 2), sender
    adr = ",".join(map(str, sender["adr"]))

    far = ("10.77.3.1", 2, adr)
    for password in ["-", "wrong"]:
        reply = client(c, "10.77.3.255", "dcc", *far, 1, "-", password)
        assert "error" in reply[0], reply
    assert client(c, "10.77.3.255", "dcc", *far, 1, "-", PASSWORD) == [{"ack": True}]
    assert "error" in client(c, "10.77.3.255", "read", *far, INSTANCE)[0]
    assert client(c, "10.77.3.255", "dcc", *far, 0, "-", PASSWORD) == [{"ack": True}]
    assert client(c, "10.77.3.255", "read", *far, INSTANCE) == [{"value": ["far"]}]

    assert not any(PASSWORD in s for s in r1.lines), "the password never reaches the log"
    frames = wire.frames()
    assert any(f[3] == "3" and f[5] == "17" for f in frames), "DCC from network 3 was relayed"
    # The answer to the Who-Is left R2 towards the asker alone, from network 2.
    assert any(f[:2] == ("10.77.3.1", "10.77.3.2") and f[3] == "2" and f[6] == "0" for f in frames), frames
    assert Wire.bad(frames) == []
