"""The capture-control objects of the real daemon seen by an independent
BACnet/IP client (@bacnet-js/client, tests/peers/cov_client.js) on the
loopback interface: app.conf "mappings" {"capture_control": {}} makes them
appear in the router's device, and a confirmed-COV subscriber that
acknowledges gets exactly one notification per change (a WriteProperty from
the client, a capture stop through the management socket) with no
retransmission and no "unmatched reply"."""

import json
import queue
import shutil
import subprocess
import threading
import time

import pytest

from ports import free_port
from routerd_harness import src_dir

PEERS = src_dir() / "tests" / "peers"
SCRIPT = PEERS / "cov_client.js"
DEVICE = 260001
MSV, SV, DEV = 19, 29, 8
PROP_OBJECT_LIST, PROP_OBJECT_NAME, PROP_PRESENT_VALUE, PROP_SUBORDINATE_LIST = 76, 77, 85, 211
STOP_CLEAN, START = 1, 2
APDU_TIMEOUT_MS, APDU_RETRIES = 2000, 2

pytestmark = pytest.mark.skipif(
    not (shutil.which("node") and (PEERS / "node_modules" / "@bacnet-js" / "client").is_dir()),
    reason="needs node with tests/peers/node_modules (scripts/setup.sh)")


def start(routerd, mappings={"capture_control": {}}):
    """routerd with one BACnet/IP port on lo; (daemon, its address for the client)."""
    udp_port = free_port()
    d = routerd(app={"default_device": {"instance": DEVICE, "name": "example-router"}, "mappings": mappings,
                     "apdu_timeout": APDU_TIMEOUT_MS, "apdu_retries": APDU_RETRIES},
                network={"port": [{"enable": True, "net_num": 0, "dl_type": "BIP", "resource_name": "lo",
                                   "udp_port": udp_port}]},
                resource={"lo": {"type": "ETH", "ifname": "lo"}})
    d.wait_log("[INFO]bip_port_create: fd_client not found, set to false")
    return d, f"127.0.0.1:{udp_port}"


def reads(address, *props):
    p = subprocess.run(["node", str(SCRIPT), str(free_port()), address, "read", json.dumps(props)],
                       capture_output=True, timeout=30)
    return [json.loads(s) for s in p.stdout.decode().splitlines() if s.startswith("{")]


def oid(t, i):
    return {"type": t, "instance": i}


def test_mappings_make_the_capture_control_objects_appear(routerd):
    d, address = start(routerd)
    got = reads(address, [DEV, DEVICE, PROP_OBJECT_LIST], [SV, 0, PROP_SUBORDINATE_LIST],
                [SV, 0, PROP_OBJECT_NAME], [MSV, 0, PROP_OBJECT_NAME], [MSV, 1, PROP_OBJECT_NAME],
                [MSV, 1, PROP_PRESENT_VALUE])
    assert len(got) == 6, got
    assert all("value" in g for g in got), got
    objects = got[0]["value"]
    for o in (oid(DEV, DEVICE), oid(SV, 0), oid(MSV, 0), oid(MSV, 1)):
        assert o in objects, objects
    # BACnetDeviceObjectReference without device: the object identifier alone.
    # The view keeps its members in record-address order, so any order.
    members = sorted((r["value"]["type"], r["value"]["instance"]) for r in got[1]["value"])
    assert members == [(MSV, 0), (MSV, 1)], got[1]
    assert [g["value"] for g in got[2:5]] == [["captureControl|"], ["captureControl|bufSize0"],
                                              ["captureControl|command0"]]
    assert got[5]["value"] == [STOP_CLEAN], "no capture configured"
    with d.connect() as c:
        assert c.request_json_text({"method": "get mapping mib", "name": "capture_control"}) == \
            '{"error_code":-2, "reason":"not support"}'


def test_without_mappings_there_are_no_capture_control_objects(routerd):
    d, address = start(routerd, mappings={"nosuch": {}})
    d.wait_log("[WARN]object_map_start: unknown item: nosuch")
    got = reads(address, [DEV, DEVICE, PROP_OBJECT_LIST])
    assert got[0]["value"] == [oid(DEV, DEVICE)], got
    with d.connect() as c:
        assert c.request_json_text({"method": "get mapping mib", "name": "capture_control"}) == \
            '{"error_code":-3, "reason":"name not found"}'


class Subscriber:
    """cov_client.js subscribe, its JSON lines read by a thread."""

    def __init__(self, address, *args):
        self.p = subprocess.Popen(["node", str(SCRIPT), str(free_port()), address, "subscribe", *map(str, args)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.p.stdout:
            s = raw.decode().strip()
            if s.startswith("{"):
                self.lines.put(json.loads(s))

    def next(self, key, timeout=10):
        """The next line with key (earlier ones kept in seen)."""
        end = time.monotonic() + timeout
        while (left := end - time.monotonic()) > 0:
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                break
            self.seen.append(line)
            if "error" in line:
                raise AssertionError(line)
            if key in line:
                return line[key]
        raise AssertionError(f"no {key} within {timeout} s; seen {self.seen}")

    def quiet(self, seconds):
        """The lines that come within seconds."""
        out = []
        end = time.monotonic() + seconds
        while (left := end - time.monotonic()) > 0:
            try:
                out.append(self.lines.get(timeout=left))
            except queue.Empty:
                break
        return out

    def send(self, line):
        self.p.stdin.write(line.encode() + b"\n")
        self.p.stdin.flush()

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=10)


def present_value(notify):
    return [v["value"] for v in notify["values"] if v["property"] == PROP_PRESENT_VALUE]


def test_confirmed_cov_subscriber_acknowledges_each_notification_once(routerd):
    d, address = start(routerd)
    sub = Subscriber(address, MSV, 1, 17, 300)
    try:
        sub.next("ack")
        first = sub.next("notify")
        assert first["object"] == oid(MSV, 1)
        assert present_value(first) == [[STOP_CLEAN]]

        # A write from the client starts the capture: one notification with Start.
        sub.send(f"write {MSV} 1 {PROP_PRESENT_VALUE} {START}")
        sub.next("written")
        second = sub.next("notify")
        assert present_value(second) == [[START]]
        with d.connect() as c:
            summary = c.request_json({"method": "port capture summary", "port_id": 0})
        assert summary["result"], summary

        # The management method stops the capture and frees its buffer; the
        # object follows: one notification with Stop&Clean.
        with d.connect() as c:
            reply = c.request_json({"method": "port capture start/stop", "start": False, "size": 0, "port_id": 0})
        assert reply == {"result": {"start": False, "size": 0}}, reply
        third = sub.next("notify")
        assert present_value(third) == [[STOP_CLEAN]]

        # Acknowledged: nothing is sent again within the retries' span.
        late = sub.quiet(APDU_TIMEOUT_MS * APDU_RETRIES / 1000 + 1)
        assert late == [], late
        # Three confirmed notifications, each its own transaction (its own
        # value, acknowledged once). Their invoke IDs may repeat: a peer whose
        # IDs are all free again is forgotten, and the next transaction to it
        # starts from a random ID.
        assert all(isinstance(n["invokeId"], int) for n in (first, second, third)), (first, second, third)
        assert d.log_count("unmatched reply") == 0
    finally:
        sub.close()
