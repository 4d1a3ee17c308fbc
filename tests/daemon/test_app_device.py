"""The router's own device: app.conf and update.conf at start-up (every
configuration error with its line and status 69), and what the device answers,
read by @bacnet-js/client (tests/peers/bip_reader.js: ReadProperty,
ReadPropertyMultiple, ReadRange) from both of routerd's networks and from two
routers away, while tshark decodes every reply."""

import json
import shutil
import socket
import subprocess

import pytest

from bip_peer import RESOURCES, Lines, Subnets, bip_port, bvll, npdu, UNICAST
from live_wire import LiveWire
from netns import lab  # noqa: F401  (fixture)
from ports import free_port
from routerd_harness import src_dir

NET = {"port": [bip_port(1, "n1"), bip_port(2, "n2")]}
S = "[ERROR]app_startup: "

CONFIG_ERRORS = [
    ("app.conf not an object", [1, 2], None, [S + "app config not json object"]),
    ("delimiter of two characters", {"name_delimiter": "ab"}, None, [S + "invalid name_delimiter item"]),
    ("delimiter not a string", {"name_delimiter": 1}, None, [S + "invalid name_delimiter item"]),
    ("delimiter outside the set", {"name_delimiter": "x"}, None, [S + "invalid name_delimiter: x"]),
    ("mappings an array", {"mappings": []}, None, [S + "invalid mappings item"]),
    ("a map module that fails", {"mappings": {"capture_control": []}}, None,
     ["[ERROR]capcontrol_start: cfg should be cJSON Object", "[ERROR]object_map_start: start up capture_control failed",
      S + "object map startup failed"]),
    ("timeout a string", {"apdu_timeout": "6000"}, None,
     ["[ERROR]tsm_init: invalid apdu_timeout item type", S + "tsm init failed(-1)"]),
    ("cache ttl a string", {"address_cache_ttl": "600"}, None,
     ["[ERROR]address_init: invalid address_cache_ttl item", S + "address binding init failed(-1)"]),
    ("instance a string", {"default_device": {"instance": "5", "name": "r"}}, None,
     ["[ERROR]object_json_init: instance is not numeric", "[ERROR]device_json_init: object init failed",
      S + "device init failed"]),
    ("instance too large", {"default_device": {"instance": 4194304, "name": "r"}}, None,
     ["[ERROR]object_json_init: invalid instance(4194304)", S + "device init failed"]),
    ("no name", {"default_device": {"instance": 5}}, None, ["[ERROR]object_json_init: no name found"]),
    ("name not a string", {"default_device": {"instance": 5, "name": 5}}, None,
     ["[ERROR]object_json_init: name is not string"]),
    ("default device not an object", {"default_device": 5}, None, ["[ERROR]object_json_init: not json object"]),
    ("saved model too long", {}, {"app": {"default_device": {"instance": 5, "name": "r", "model": "m" * 32}}},
     [f"[ERROR]device_json_init: set model({'m' * 32}) overflow", S + "device init failed"]),
    ("saved password too long", {}, {"app": {"default_device": {"instance": 5, "name": "r", "password": "p" * 20}}},
     ["[ERROR]device_json_init: set password overflow", S + "device init failed"]),
    ("saved application not a string", {}, {"app": {"default_device": {"instance": 5, "name": "r", "application": 1}}},
     ["[ERROR]device_json_init: get application item failed"]),
]


@pytest.mark.parametrize("name, app, update, lines", CONFIG_ERRORS, ids=[c[0] for c in CONFIG_ERRORS])
def test_a_configuration_error_fails_the_start(routerd, name, app, update, lines):
    d = routerd(app=app, update=update, ready=False)
    assert d.wait_exit() == 69
    for line in lines:
        assert line in d.lines, d.lines
    assert "p" * 20 not in "\n".join(d.lines)


def test_items_the_start_reports_and_takes(routerd):
    app = {"default_device": {"instance": 9, "name": "r", "password": "secret", "extra": 1},
           "name_delimiter": ".", "foo": 1, "mappings": {"nosuch": {}}}
    d = routerd(app=app)
    for line in ["[WARN]app_conf_load: password in app.conf ignored and removed: only update.conf sets the device password",
                 "[INFO]app_startup: name delimiter is changed to .",
                 "[WARN]app_startup: unknown item in default_device: extra",
                 "[WARN]app_startup: unknown item in mappings: nosuch",
                 "[WARN]app_startup: unknown item: foo"]:
        d.wait_log(line)
    assert d.request({"method": "echo"}) == {"method": "echo"}
    assert not any("secret" in line for line in d.lines)
    # The bar keeps the delimiter without a line.
    d2 = routerd(app={"name_delimiter": "|"})
    assert d2.request({"method": "echo"}) == {"method": "echo"}  # started: every start-up line is out
    assert not any("name delimiter" in line for line in d2.lines)


# ---- identity from the files, read over BACnet/IP on lo (no root) ------------------------------

def read_on_lo(d_port, prop):
    """ReadProperty of (device, 4194303) prop: the ComplexACK's APDU."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(5)
        s.bind(("127.0.0.1", 0))
        apdu = bytes([0x00, 0x05, 0x07, 0x0C, 0x0C, 0x02, 0x3F, 0xFF, 0xFF, 0x19, prop])
        s.sendto(bvll(UNICAST, npdu(apdu, expecting_reply=True)), ("127.0.0.1", d_port))
        reply = s.recv(1600)
    assert reply[:2] == bytes([0x81, UNICAST]) and reply[4:6] == bytes([0x01, 0x00]), reply.hex()
    return reply[6:]


IDENTITY = [
    ("defaults", None, None, 4194303, b"demo_device", b"Korvana"),
    ("app.conf device", {"default_device": {"instance": 12, "name": "r12", "model": "X"}}, None,
     12, b"r12", b"Korvana"),
    ("saved device without model", {"default_device": {"instance": 12, "name": "r12"}},
     {"app": {"default_device": {"instance": 5, "name": "r"}}}, 5, b"r", b""),
    ("saved first device's instance", {}, {"app": {"default_device": {"instance": 5, "name": "r"},
                                                   "devices": [{"instance": 7, "name": "ignored"}]}}, 7, b"r", b""),
]


@pytest.mark.parametrize("name, app, update, instance, object_name, model", IDENTITY, ids=[c[0] for c in IDENTITY])
def test_identity_comes_from_the_files(routerd, name, app, update, instance, object_name, model):
    port = free_port()
    network = {"port": [{"enable": True, "net_num": 0, "dl_type": "BIP", "resource_name": "lo", "udp_port": port}]}
    d = routerd(app=app if app is not None else {}, update=update, network=network,
                resource={"lo": {"type": "ETH", "ifname": "lo"}})
    # The loop serves the management socket only once every module has started.
    assert d.request({"method": "echo"}) == {"method": "echo"}
    head = bytes([0x30, 0x07, 0x0C, 0x0C]) + ((8 << 22) | instance).to_bytes(4, "big")
    for prop, text in [(77, object_name), (70, model)]:
        n = len(text) + 1  # the character set octet
        tag = bytes([0x70 | n]) if n <= 4 else bytes([0x75, n])
        assert read_on_lo(port, prop) == head + bytes([0x19, prop, 0x3E]) + tag + b"\x00" + text + b"\x3f"
    assert not any("unknown item" in line for line in d.lines), d.lines


# ---- every kind of answer decoded by tshark ---------------------------------------------------

def udp_frame(payload: bytes, src: int, dst: int) -> bytes:
    """Ethernet, IPv4 and UDP (port 47808, where tshark looks for BVLC) around a datagram."""
    import struct
    udp = struct.pack(">HHHH", 47808, 47808, 8 + len(payload), 0) + payload
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                     bytes([127, 0, 0, src]), bytes([127, 0, 0, dst]))
    return b"\x02\x00\x00\x00\x00\x02" + b"\x02\x00\x00\x00\x00\x01" + b"\x08\x00" + ip + udp


ANSWERS = [
    # (request APDU, expected bacapp.type, confirmed service of the answer or "")
    ("0005010C 0C023FFFFF 194C", "3", "12"),             # Object_List
    ("0005020C 0C023FFFFF 19 61", "3", "12"),            # Protocol_Services_Supported
    ("0005030C 0C023FFFFF 1A0173", "3", "12"),           # Property_List
    ("0005040E 0C023FFFFF 1E 0908 1F", "3", "14"),       # RPM ALL
    ("0005050E 0C023FFFFF 1E 0969 1F 0C00000001 1E 0950 1F", "3", "14"),  # REQUIRED, OPTIONAL of no object
    ("0005060E 0C023FFFFF 1E 094D 0955 1F", "3", "14"),  # a value and an inline error
    ("0005071A 0C023FFFFF 194C 3E 2101 3101 3F", "3", "26"),  # ReadRange by position
    ("0005081A 0C023FFFFF 194C 3E 2101 31FF 3F", "3", "26"),  # backwards
    ("0005091A 0C023FFFFF 194C", "3", "26"),             # no range
    ("00050A0C 0C023FFFFF 1955", "5", "12"),             # Error
    ("00050B0C 0C023FFFFF 194D 2901", "5", "12"),        # Error: not an array
    ("00050C0C 0C023FFFFF", "6", ""),                    # Reject
    ("00000D0E 0C023FFFFF 1E 0908 1F", "7", ""),         # Abort: 50 octets do not hold ALL
]


@pytest.mark.skipif(not shutil.which("tshark"), reason="needs tshark")
def test_tshark_decodes_every_kind_of_answer(routerd):
    from ether_capture import pcap_file, tshark
    port = free_port()
    network = {"port": [{"enable": True, "net_num": 0, "dl_type": "BIP", "resource_name": "lo", "udp_port": port}]}
    d = routerd(app={"default_device": {"instance": 3, "name": "r"}}, network=network,
                resource={"lo": {"type": "ETH", "ifname": "lo"}})
    assert d.request({"method": "echo"}) == {"method": "echo"}
    records = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(5)
        s.bind(("127.0.0.1", 0))
        for req, _, _ in ANSWERS:
            request = bvll(UNICAST, npdu(bytes.fromhex(req.replace(" ", "")), expecting_reply=True))
            s.sendto(request, ("127.0.0.1", port))
            records += [(len(records), udp_frame(request, 2, 1)), (len(records) + 1, udp_frame(s.recv(1600), 1, 2))]
    rows = tshark(pcap_file(records), "-T", "fields", "-E", "separator=|", "-e", "bacapp.type",
                  "-e", "bacapp.confirmed_service", "-e", "_ws.expert.severity")
    answers = [r.split("|") for r in rows[1::2]]
    assert [a[:2] for a in answers] == [[t, c] for _, t, c in ANSWERS], rows
    # No expert note of error level (0x800000) on any frame.
    assert [r for r in rows if any(int(v) >= 0x800000 for v in r.split("|")[2].split(",") if v)] == []


# ---- what the device answers, over BACnet/IP ----------------------------------------------------

PEERS = src_dir() / "tests" / "peers"
needs_peers = pytest.mark.skipif(
    not (shutil.which("node") and shutil.which("tshark")
         and (PEERS / "node_modules" / "@bacnet-js" / "client").is_dir()),
    reason="needs node with tests/peers/node_modules (scripts/setup.sh) and tshark")

DEVICE_PROPERTIES = [75, 77, 79, 112, 121, 120, 70, 44, 12, 98, 139, 97, 96, 76, 62, 107, 11, 73, 30, 155, 209,
                     152, 28, 371]
REQUIRED = [75, 77, 79, 112, 121, 120, 70, 44, 12, 98, 139, 97, 96, 76, 62, 107, 11, 73, 30, 155]
OPTIONAL = [209, 152, 28]


def read_device(ns, broadcast, address, instance, net=None, adr=None):
    args = ["node", str(PEERS / "bip_reader.js"), broadcast, address, str(instance),
            ",".join(map(str, DEVICE_PROPERTIES))]
    if net is not None:
        args += [str(net), adr]
    p = ns.popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out, _ = p.communicate(timeout=60)
    assert p.returncode == 0, out
    rows = [json.loads(s) for s in out.decode().splitlines() if s.startswith("{")]
    rp = {r["rp"]["property"]: r["rp"] for r in rows if "rp" in r}
    rpm = {r["rpm"]["selector"]: r["rpm"] for r in rows if "rpm" in r}
    read_device.rr = [r["rr"] for r in rows if "rr" in r]
    return rp, rpm


def value(rp, prop):
    assert "error" not in rp[prop], rp[prop]
    return [v["value"] for v in rp[prop]["values"]]


@needs_peers
def test_bacnet_js_reads_every_device_property_from_both_networks(lab, routerd):
    net = Subnets(lab)
    update = {"app": {"default_device": {"instance": 5, "name": "saved", "model": "M-1"},
                      "devices": [{"instance": 260777}]}}
    d = routerd(app={"default_device": {"instance": 1, "name": "korvana-router"}}, update=update,
                network=NET, resource=RESOURCES)
    d.wait_log("[INFO]route_add_direct_entry: bind direct net(2) on port(1)")
    fields = ["ip.src", "bacapp.type", "bacapp.confirmed_service", "_ws.malformed", "_ws.expert.severity"]
    cap = LiveWire(net.r, ["r1", "r2"], "udp port 47808",
                   ["-T", "fields", "-E", "separator=|", *sum((["-e", f] for f in fields), [])])
    wire = Lines(cap.stdout)

    for ns, bcast, addr in [(net.a, "10.77.1.255", "10.77.1.1"), (net.b, "10.77.2.255", "10.77.2.1")]:
        rp, rpm = read_device(ns, bcast, addr, 260777)
        # update.conf's device replaces app.conf's, its model with it; devices[0] gives the instance.
        assert value(rp, 75) == [{"type": 8, "instance": 260777}]
        assert value(rp, 77) == ["saved"]
        assert value(rp, 121) == ["Orvel Automation Kestrin Limited"]
        assert value(rp, 120) == [1441]
        assert value(rp, 70) == ["M-1"]
        assert value(rp, 44) == ["5.20"]
        assert value(rp, 98) == [1] and value(rp, 139) == [16]
        assert value(rp, 62) == [1476] and value(rp, 107) == [3]
        assert value(rp, 11) == [6000] and value(rp, 73) == [3]
        assert value(rp, 155) == [0] and value(rp, 112) == [0]
        assert value(rp, 76) == [{"type": 8, "instance": 260777}]
        assert value(rp, 371) == REQUIRED[3:] + OPTIONAL
        assert "values" in rpm[8], rpm
        assert [v["id"] for v in rpm[8]["values"]] == REQUIRED + OPTIONAL
        assert [v["id"] for v in rpm[105]["values"]] == REQUIRED
        assert [v["id"] for v in rpm[80]["values"]] == OPTIONAL
        # ReadRange of Object_List (the device alone) decoded by the peer; its
        # flag bits count from bit 0 = firstItem, 1 = lastItem, 2 = moreItems.
        assert [(r["position"], r["count"], r["flags"], r["itemCount"]) for r in read_device.rr] == [
            (1, 5, {"value": [3], "bitsUsed": 3}, 1), (2, 5, {"value": [0], "bitsUsed": 3}, 0),
            (1, -2, {"value": [3], "bitsUsed": 3}, 1)], read_device.rr
        # Each RPM value is the ReadProperty value.
        for v in rpm[8]["values"]:
            if v["id"] not in (30, 152, 209):
                assert [x["value"] for x in v["value"]] == value(rp, v["id"]), v

    acks = wire.count(lambda s: s.split("|")[1:3] == ["3", "12"], 2 * len(DEVICE_PROPERTIES))
    assert len(acks) >= 2 * len(DEVICE_PROPERTIES), wire.lines
    rpm_acks = wire.count(lambda s: s.split("|")[1:3] == ["3", "14"], 6)
    assert len(rpm_acks) >= 6, wire.lines
    rr_acks = wire.count(lambda s: s.split("|")[1:3] == ["3", "26"], 6)
    assert len(rr_acks) >= 6, wire.lines
    bad = [s for s in wire.lines if s.split("|")[3] or any(int(v) >= 0x800000 for v in s.split("|")[4].split(",") if v)]
    assert bad == []
    cap.terminate()


@needs_peers
def test_bacnet_js_reads_the_device_two_routers_away(lab, routerd):
    # a -- r: routerd R1 (net 1, net 2) -- b: routerd R2 (net 2, net 3) -- c: the client
    net = Subnets(lab)
    c = lab.ns("c")
    lab.veth(net.b, "b3", "10.77.3.1/24", c, "c3", "10.77.3.2/24")
    r1 = routerd(app={"default_device": {"instance": 4242, "name": "far"}}, network=NET, resource=RESOURCES)
    r1.wait_log("[INFO]route_add_direct_entry: bind direct net(2) on port(1)")
    lab.enter(net.b)
    r2 = routerd(app={"default_device": {"instance": 4243, "name": "near"}},
                 network={"port": [bip_port(2, "n2"), bip_port(3, "n3")]},
                 resource={"n2": {"type": "ETH", "ifname": "b2"}, "n3": {"type": "ETH", "ifname": "b3"}})
    r2.wait_log("[INFO]route_add_direct_entry: bind direct net(3) on port(1)")
    cap = LiveWire(net.b, ["b2", "b3"], "udp port 47808",
                   ["-T", "fields", "-E", "separator=|", "-e", "bacnet.dnet", "-e", "bacnet.snet", "-e", "bacapp.type",
                    "-e", "bacapp.confirmed_service", "-e", "_ws.malformed", "-e", "_ws.expert.severity"])
    wire = Lines(cap.stdout)

    # R1's device on network 2 (its MAC there), through R2.
    rp, rpm = read_device(c, "10.77.3.255", "10.77.3.1", 4242, net=2, adr="0a4d0201bac0")
    assert value(rp, 77) == ["far"]
    assert value(rp, 76) == [{"type": 8, "instance": 4242}]
    assert value(rp, 62) == [1476]
    assert [v["id"] for v in rpm[8]["values"]] == REQUIRED + OPTIONAL
    assert [v["id"] for v in rpm[105]["values"]] == REQUIRED
    assert [v["id"] for v in rpm[80]["values"]] == OPTIONAL
    # The answers came back to network 3 with R1's network as their source.
    acks = wire.count(lambda s: s.split("|")[1:4] == ["2", "3", "12"], len(DEVICE_PROPERTIES))
    assert len(acks) >= len(DEVICE_PROPERTIES), wire.lines
    bad = [s for s in wire.lines if s.split("|")[4] or any(int(v) >= 0x800000 for v in s.split("|")[5].split(",") if v)]
    assert bad == []
    cap.terminate()
