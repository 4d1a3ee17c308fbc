"""The shipped examples as a newcomer meets them: each configuration of
examples/ is started unchanged except for its ports (moved to free ones), with
the demo Modbus server beside it, and scripts/bacnet.js (the README's client)
registers with the example's BBMD as a foreign device, finds the router and
the virtual device of the field device, and reads and writes both. The
free-client example's script comes back by itself after its server restarts."""

import contextlib
import json
import subprocess

from ports import free_port
from routerd_harness import read_line, src_dir
from test_freeclient import until

EXAMPLES = src_dir() / "examples"
ROUTER = 260001
FIELD_DEVICE = 1000  # the demo slave / boiler, MAC 1 of the virtual network 2


def configs(example, server_key):
    """The example's three files with the Modbus server and the UDP port moved; (files, tcp, udp)."""
    tcp, udp = free_port(), free_port()
    app = json.loads((example / "app.conf").read_text())
    network = json.loads((example / "network.conf").read_text())
    resource = json.loads((example / "resource.conf").read_text())
    server_key(app)["server"] = f"127.0.0.1:{tcp}"
    assert [p["dl_type"] for p in network["port"]] == ["BIP", "VBUS"]
    network["port"][0]["udp_port"] = udp
    return {"app": app, "network": network, "resource": resource}, tcp, udp


class DemoServer:
    """examples/modbus_demo_server.py on a port; start() returns once it listens."""

    def __init__(self, port):
        self.port, self.proc = port, None

    def start(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", str(EXAMPLES / "modbus_demo_server.py"), str(self.port)],
                                     stdout=subprocess.PIPE)
        assert read_line(self.proc.stdout, "the demo server starting").decode().strip() == f"ready {self.port}"

    def stop(self):
        if self.proc:
            self.proc.kill()
            self.proc.wait()
            self.proc.stdout.close()
            self.proc = None


def client(udp, *args, bbmd=False):
    """scripts/bacnet.js against the example's router; its output lines."""
    opts = ["-p", str(free_port()), "-t", "2000"] + (["-b", f"127.0.0.1:{udp}"] if bbmd else [])
    r = subprocess.run(["node", str(src_dir() / "scripts" / "bacnet.js"), *opts, *args],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, (args, r.stdout, r.stderr)
    return r.stdout.splitlines()


@contextlib.contextmanager
def running(routerd, example, server_key, online):
    """The example with its demo server, once `online` is logged: (daemon, demo server, udp port)."""
    files, tcp, udp = configs(example, server_key)
    demo = DemoServer(tcp)
    demo.start()
    try:
        d = routerd(**files)
        d.wait_log(online)
        # A newcomer's first screen: no warning, no error (and a router, not a single-port node).
        bad = [line for line in d.lines if line.startswith(("[WARN]", "[ERROR]"))]
        assert not bad, bad
        yield d, demo, udp
    finally:
        demo.stop()


def test_the_gateway_example_is_a_router_with_a_virtual_device(routerd):
    with running(routerd, EXAMPLES, lambda app: app["mappings"]["modbus_master"][0],
                 "[INFO]mb_callback: device(demo|plant) online") as (d, _, udp):
        here = f"127.0.0.1:{udp}"
        found = client(udp, "whois", bbmd=True)
        assert f"device {ROUTER} at {here} (max APDU 1476, vendor 1441)" in found, found
        assert f"device {FIELD_DEVICE} at {here}/2:1 (max APDU 1476, vendor 1441)" in found, found
        vdev = f"{here}/2:1"
        assert client(udp, "read", vdev, f"device,{FIELD_DEVICE}", "object-name") == \
            [f'device,{FIELD_DEVICE} object-name: "demo|plant"']
        got = client(udp, "readm", vdev, "analog-input,1", "present-value,reliability,units", "multi-state-value,5",
                     "present-value")
        assert got[1:] == ["analog-input,1 reliability: 0", "analog-input,1 units: 62",
                           "multi-state-value,5 present-value: 2"], got
        assert 20 <= float(got[0].split(": ")[1]) <= 23, got
        # A write reaches the field: the slave's register holds it.
        assert client(udp, "write", vdev, "analog-value,3", "present-value", "real:22.5") == \
            ["analog-value,3 present-value written"]
        assert client(udp, "write", vdev, "multi-state-value,5", "present-value", "unsigned:4") == \
            ["multi-state-value,5 present-value written"]
        def written():
            r = d.request({"method": "get mapping mib", "name": "modbus_master", "master": "demo",
                           "slave": "plant"})["result"]
            return r if field(r["points"]["AV3"]) == 22.5 and field(r["points"]["MV5"]) == 4 else None
        rep = until(written)
        assert rep and rep["onoff"] is True, rep
        # The router's own device, and its status object of the slave.
        assert client(udp, "readm", here, f"device,{ROUTER}", "object-name,vendor-identifier", "binary-input,0",
                      "object-name,present-value") == \
            [f'device,{ROUTER} object-name: "example-router"', f"device,{ROUTER} vendor-identifier: 1441",
             'binary-input,0 object-name: "demo|plant|comm|online"', "binary-input,0 present-value: 1"]
        assert client(udp, "write", here, f"device,{ROUTER}", "apdu-timeout", "unsigned:8000") == \
            [f"device,{ROUTER} apdu-timeout written"]
        assert client(udp, "read", here, f"device,{ROUTER}", "apdu-timeout") == \
            [f"device,{ROUTER} apdu-timeout: 8000"]


def test_the_free_client_example_reports_every_point_and_survives_a_server_restart(routerd):
    example = EXAMPLES / "freeclient"
    app = json.loads((example / "app.conf").read_text())
    assert app["mappings"]["free_client"]["script"]["modbus_poll"] == (example / "bus.lua").read_text()
    with running(routerd, example, lambda app: app["mappings"]["free_client"]["fcbus"][0],
                 "[INFO]freeclient bus:plant device:boiler online") as (d, demo, udp):
        here = f"127.0.0.1:{udp}"
        vdev = f"{here}/2:1"
        assert f"device {FIELD_DEVICE} at {vdev} (max APDU 1476, vendor 1441)" in client(udp, "whois", bbmd=True)
        points = ("analog-input,0", "analog-value,1", "binary-input,2")

        def read_all():
            args = []
            for p in points:
                args += [p, "present-value,reliability"]
            return client(udp, "readm", vdev, *args)

        # Every point has a value from the field: none stays communication-failure.
        got = until(lambda: (lambda g: g if "analog-value,1 present-value: 20" in g else None)(read_all()))
        assert got and [line for line in got if "reliability" in line] == [f"{p} reliability: 0" for p in points], got
        assert "binary-input,2 present-value: 1" in got, got

        # The server goes away and comes back on its port: the script resets,
        # backs off, reconnects, and the device is online again.
        at = len(d.lines)
        demo.stop()
        d.wait_log("[INFO]freeclient bus:plant device:boiler offline", start=at)
        at = len(d.lines)
        demo.start()
        d.wait_log("[INFO]freeclient bus:plant device:boiler online", start=at, timeout=20)
        # A BACnet write reaches the restarted server and is read back.
        assert client(udp, "write", vdev, "analog-value,1", "present-value", "real:23.5") == \
            ["analog-value,1 present-value written"]
        assert until(lambda: field(mib_point(d, "AV1")) == 23.5), mib_point(d, "AV1")
        assert "analog-value,1 present-value: 23.5" in client(udp, "read", vdev, "analog-value,1", "present-value")


def field(point):
    """The field value of a "get mapping mib" point, "present value#flags#field value"."""
    return float(point.split("#")[2])


def mib_point(d, name):
    r = d.request({"method": "get mapping mib", "name": "free_client", "bus": "plant", "device": "boiler"})
    return r["result"]["points"][name]
