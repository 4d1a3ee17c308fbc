"""The router's own device: app.conf and update.conf at start-up (every
configuration error with its line and status 69), and what the device answers,
read by @bacnet-js/client (tests/peers/bip_reader.js) from both of routerd's
networks while tshark decodes every reply."""

import json
import shutil
import subprocess

import pytest

from bip_peer import RESOURCES, Lines, Subnets, bip_port
from netns import lab  # noqa: F401  (fixture)
from routerd_harness import src_dir

NET = {"port": [bip_port(1, "n1"), bip_port(2, "n2")]}
S = "[ERROR]app_startup: "

CONFIG_ERRORS = [
    ("app.conf not an object", [1, 2], None, [S + "app config not json object"]),
    ("delimiter of two characters", {"name_delimiter": "ab"}, None, [S + "invalid name_delimiter item"]),
    ("delimiter not a string", {"name_delimiter": 1}, None, [S + "invalid name_delimiter item"]),
    ("delimiter outside the set", {"name_delimiter": "x"}, None, [S + "invalid name_delimiter: x"]),
    ("mappings an array", {"mappings": []}, None, [S + "invalid mappings item"]),
    ("timeout a string", {"apdu_timeout": "6000"}, None,
     ["[ERROR]tsm_init: invalid apdu_timeout item type", S + "tsm init failed(-1)"]),
    ("cache ttl a string", {"address_cache_ttl": "600"}, None,
     ["[ERROR]address_init: invalid address_cache_ttl item type", S + "address binding init failed(-1)"]),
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
    assert not any("secret" in line for line in d.lines)
    # The bar keeps the delimiter without a line.
    d2 = routerd(app={"name_delimiter": "|"})
    assert not any("name delimiter" in line for line in d2.lines)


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
    cap = net.r.popen(["tshark", "-l", "-n", "-i", "r1", "-i", "r2", "-f", "udp port 47808", "-T", "fields",
                       "-E", "separator=|", *sum((["-e", f] for f in fields), [])],
                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    Lines(cap.stderr).wait("Capturing on")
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
        # Each RPM value is the ReadProperty value.
        for v in rpm[8]["values"]:
            if v["id"] not in (30, 152, 209):
                assert [x["value"] for x in v["value"]] == value(rp, v["id"]), v

    acks = wire.count(lambda s: s.split("|")[1:3] == ["3", "12"], 2 * len(DEVICE_PROPERTIES))
    assert len(acks) >= 2 * len(DEVICE_PROPERTIES), wire.lines
    rpm_acks = wire.count(lambda s: s.split("|")[1:3] == ["3", "14"], 6)
    assert len(rpm_acks) >= 6, wire.lines
    bad = [s for s in wire.lines if s.split("|")[3] or any(int(v) >= 0x800000 for v in s.split("|")[4].split(",") if v)]
    assert bad == []
    cap.terminate()
