"""The router's own device and an independent BACnet/IP client
(@bacnet-js/client, tests/peers/app_client.js) in a network namespace:
ReinitializeDevice with and without its password, then "restart" in "get cfg
changing" and its bit acknowledged in "get cfg status"; SubscribeCOV on the
Device object, which reports no change of value, is refused."""

import json
import shutil
import subprocess

import pytest

from bip_peer import RESOURCES, Subnets, bip_port
from netns import lab  # noqa: F401  (fixture)
from routerd_harness import src_dir

PEERS = src_dir() / "tests" / "peers"
SCRIPT = PEERS / "app_client.js"
INSTANCE = 260031
PASSWORD = "k9-Orvel"

pytestmark = pytest.mark.skipif(
    not (shutil.which("node") and (PEERS / "node_modules" / "@bacnet-js" / "client").is_dir()),
    reason="needs node with tests/peers/node_modules (scripts/setup.sh)")


def client(ns, *args, timeout=20):
    p = ns.popen(["node", str(SCRIPT), "10.77.1.255", *map(str, args)], stdout=subprocess.PIPE,
                 stderr=subprocess.STDOUT)
    out, _ = p.communicate(timeout=timeout)
    return [json.loads(s) for s in out.decode().splitlines() if s.startswith("{")]


def test_reinitialize_then_restart_reported_and_cov_on_the_device_refused(lab, routerd):
    net = Subnets(lab)
    dev = {"instance": INSTANCE, "name": "r"}
    d = routerd(app={"default_device": dev}, update={"app": {"default_device": {**dev, "password": PASSWORD}}},
                network={"port": [bip_port(1, "n1"), bip_port(2, "n2")]}, resource=RESOURCES)
    changing = {"method": "get cfg changing", "app": [0]}
    assert d.request(changing)["result"]["app"][0]["restart"] is False

    # SubscribeCOV: the Device object has no change-of-value reporting.
    got = client(net.a, "subscribe", "10.77.1.1", 8, INSTANCE, 7, 0, 60)
    # object (1) / optional-functionality-not-supported (45)
    assert got == [{"error": "BacnetError - Class:1 - Code:45"}], got
    d.wait_log("object device:#%d error: optional_functionality_not_supported" % INSTANCE)

    # A wrong or missing password is refused and changes nothing.
    for pw in ("wrong", "-"):
        # security (4) / password-failure (26)
        assert client(net.a, "reinit", "10.77.1.1", 1, pw) == [{"error": "BacnetError - Class:4 - Code:26"}]
    assert d.request({"method": "get cfg status"})["result"]["app"] == [0] * 8
    assert client(net.a, "reinit", "10.77.1.1", 1, PASSWORD) == [{"ack": True}]
    d.wait_log("device instance(%d) request to restart" % INSTANCE)
    assert d.request({"method": "get cfg status"})["result"]["app"] == [1] + [0] * 7
    reply = d.request(changing)["result"]["app"]
    assert reply == [{"instance": INSTANCE, "restart": True, "tsm": reply[0]["tsm"], "device_idx": 0}]
    assert set(reply[0]["tsm"]) == {"apdu_timeout", "apdu_retries"}
    assert d.request({"method": "get cfg status"})["result"]["app"] == [0] * 8
