"""WriteProperty, WritePropertyMultiple (with a failure part-way), ReinitializeDevice
with and without its password (then "restart" in "get cfg changing"), and
Who-Has by identifier and by name on the router's own device, driven by @bacnet-js/client (tests/peers/device_client.js)
in network namespaces while tshark decodes every frame (root only).

The router's own device holds no value objects (the gateway creates them), so
the writes go to the Device object's writable properties: APDU_Timeout,
Number_Of_APDU_Retries and System_Status; commanding by priority and relinquish
are covered in-process (tests/app/obj_value_test.cpp)."""

import json

from bip_peer import RESOURCES, Subnets, bip_port
from netns import lab  # noqa: F401  (fixture)
from test_device_discovery import Wire, client, pytestmark  # noqa: F401  (skip mark)

INSTANCE = 260031
PASSWORD = "k9-Orvel"
IP = "10.77.1.1"
BCAST = "10.77.1.255"


def start(routerd):
    update = {"app": {"default_device": {"instance": INSTANCE, "name": f"router-{INSTANCE}", "password": PASSWORD}}}
    d = routerd(app={}, update=update, network={"port": [bip_port(1, "n1"), bip_port(2, "n2")]}, resource=RESOURCES)
    d.wait_log("[INFO]route_add_direct_entry: bind direct net(2) on port(1)")
    return d


def read(net, prop):
    got = client(net.a, BCAST, "readprop", IP, INSTANCE, prop)
    assert len(got) == 1 and "value" in got[0], got
    return got[0]["value"]


def test_writes_and_a_partial_multiple_write(lab, routerd):
    net = Subnets(lab)
    wire = Wire(net.r, "r1", "r2")
    d = start(routerd)

    # WriteProperty with and without a priority; a NULL changes nothing.
    assert client(net.a, BCAST, "write", IP, INSTANCE, 11, 2, 5000, 8) == [{"ack": True}]
    assert read(net, 11) == [5000]
    assert client(net.a, BCAST, "write", IP, INSTANCE, 73, 2, 4, "-") == [{"ack": True}]
    assert read(net, 73) == [4]
    assert client(net.a, BCAST, "write", IP, INSTANCE, 11, 0, 0, "-") == [{"ack": True}]
    assert read(net, 11) == [5000]
    # A read-only property: write-access-denied (property 2, code 40).
    got = client(net.a, BCAST, "write", IP, INSTANCE, 120, 2, 5, "-")
    assert "error" in got[0], got

    # WritePropertyMultiple: all written in order.
    spec = [[11, 2, 7000, 0], [73, 2, 6, 0]]
    assert client(net.a, BCAST, "wpm", IP, INSTANCE, json.dumps(spec)) == [{"ack": True}]
    assert (read(net, 11), read(net, 73)) == ([7000], [6])
    # The third fails (System_Status 2 is not supported): the first two stay written.
    spec = [[11, 2, 9000, 0], [73, 2, 2, 0], [112, 9, 2, 0]]
    got = client(net.a, BCAST, "wpm", IP, INSTANCE, json.dumps(spec))
    assert "error" in got[0], got
    assert (read(net, 11), read(net, 73), read(net, 112)) == ([9000], [2], [0])
    # The written transaction settings are what the change report carries.
    dev = d.request({"method": "get cfg changing", "app": [0]})["result"]["app"][0]
    assert dev["tsm"] == {"apdu_timeout": 9000, "apdu_retries": 2}, dev

    frames = wire.frames()
    assert any(f[4] == "5" and f[5] == "16" for f in frames), "the WritePropertyMultiple-Error was captured"
    assert sum(1 for f in frames if f[4] == "2" and f[5] in ("15", "16")) >= 4, "SimpleACKs of the writes"
    assert Wire.bad(frames) == []


def test_reinitialize_device_and_who_has(lab, routerd):
    net = Subnets(lab)
    wire = Wire(net.r, "r1", "r2")
    d = start(routerd)

    # Without the password, and with a wrong one: security / password-failure.
    for password in ["-", "wrong"]:
        got = client(net.a, BCAST, "reinit", IP, 1, password)
        assert "Class:4" in got[0].get("error", "") and "Code:26" in got[0]["error"], got
    assert not any("request to restart" in line for line in d.lines)
    changing = {"method": "get cfg changing", "app": [0]}
    assert d.request(changing)["result"]["app"][0]["restart"] is False
    assert client(net.a, BCAST, "reinit", IP, 1, PASSWORD) == [{"ack": True}]
    d.wait_log(f"[WARN]device_reinitialize: device instance({INSTANCE}) request to restart")
    assert d.request(changing)["result"]["app"][0]["restart"] is True
    assert not any(PASSWORD in line for line in d.lines)

    def ihaves(*args):
        return [x for x in client(net.a, BCAST, "whohas", *args) if "ihave" in x]

    name = f"router-{INSTANCE}"
    for args in (["-", "-", "-", f"8:{INSTANCE}"], ["-", "-", "-", name], [IP, INSTANCE, INSTANCE, name]):
        got = ihaves(*args)
        assert len(got) == 1, (args, got)
        assert got[0]["sender"]["address"] == IP
        text = json.dumps(got[0]["ihave"])
        assert name in text and str(INSTANCE) in text, got
    # Limits that exclude the device, an unknown name, an unknown object: no answer.
    assert ihaves("-", INSTANCE + 1, INSTANCE + 9, name) == []
    assert ihaves("-", "-", "-", "nosuch") == []
    assert ihaves("-", "-", "-", "0:1") == []

    frames = wire.frames()
    assert sum(1 for f in frames if f[6] == "1") == 3, "three I-Haves"
    assert any(f[4] == "5" and f[5] == "20" for f in frames), "the ReinitializeDevice Error was captured"
    assert Wire.bad(frames) == []
