"""The free client in the real daemon: Lua bus scripts on TCP buses against
real servers (a pymodbus TCP server, silent and closing sockets, a closed
port), their objects read and written by an independent BACnet/IP client
(@bacnet-js/client, tests/peers/fc_client.js), the management report, and
hostile scripts that stop only their own bus."""

import json
import shutil
import socket
import subprocess
import time

import pytest

from ports import free_port
from routerd_harness import built_with_scripts, read_line, src_dir
from tcp_server import TcpServer

PEERS = src_dir() / "tests" / "peers"
CLIENT = PEERS / "fc_client.js"
SERVER = src_dir() / "tests" / "daemon" / "pymodbus_tcp_server.py"
DEVICE = 260001
AI, AV, BI, DEV, SV = 0, 2, 3, 8, 29
P_OBJECT_LIST, P_OBJECT_NAME, P_PRESENT_VALUE, P_RELIABILITY = 76, 77, 85, 103
P_STRUCTURED_OBJECT_LIST, P_SUBORDINATE_LIST = 209, 211
REAL = 4


pytestmark = [
    pytest.mark.skipif(not (shutil.which("node") and (PEERS / "node_modules" / "@bacnet-js" / "client").is_dir()),
                       reason="needs node with tests/peers/node_modules (scripts/setup.sh)"),
    pytest.mark.skipif(not built_with_scripts(), reason="routerd built without scripts"),
]

# Polls holding registers 0 and 1 into points 1 (AI) and 3 (BI, bit 0 of
# register 1); a BACnet write of point 2 (AV) goes to register 5.
MODBUS_SCRIPT = r"""
local tid = 0
local function req(pdu)
  tid = (tid + 1) % 65536
  return string.pack(">I2I2I2B", tid, 0, #pdu + 1, 1) .. pdu
end
local poll
local function got(bus, result, data)
  if result == 0 and #data == 13 then
    local a, b = string.unpack(">I2I2", data, 10)
    orvel.updatepoint(1, 1, a)
    orvel.updatepoint(1, 3, b & 1 == 1)
    orvel.onoff(1, true)
  else
    orvel.onoff(1, false)
  end
  local d, p, v = orvel.firstwrite()
  if p == 2 and v then
    orvel.sndrcvtcp(req(string.pack(">BI2I2", 6, 5, math.floor(v))), 12, 12, 1000,
                    function() orvel.timer(nil, 0, poll) end)
    return
  end
  orvel.timer(50, 500, poll)
end
function poll(bus)
  orvel.sndrcvtcp(req(string.pack(">BI2I2", 3, 0, 2)), 13, 13, 1000, got)
end
return orvel.interface_tcp, function(bus) poll(bus) end
"""

POINTS = [{"name": "reg0", "instance": 0, "tag": "r0", "object_type": "AI"},
          {"name": "setpoint", "instance": 1, "tag": "r5", "object_type": "AV"},
          {"name": "bit", "instance": 2, "tag": "b", "object_type": "BI"}]


def bus(name, server, script="modbus", instance=3000, points=POINTS):
    return {"name": name, "type": 2, "server": server, "tag": name, "script": script,
            "fcdevices": [{"name": "dev", "instance": instance, "tag": "d", "fcpoints": points}]}


def start(routerd, free_client, vbus=False):
    udp_port = free_port()
    ports = [{"enable": True, "net_num": 1 if vbus else 0, "dl_type": "BIP", "resource_name": "lo",
              "udp_port": udp_port}]
    if vbus:
        ports.append({"enable": True, "net_num": 3, "dl_type": "VBUS"})
    d = routerd(app={"default_device": {"instance": DEVICE, "name": "example-router"},
                     "mappings": {"free_client": free_client}},
                network={"port": ports},
                resource={"lo": {"type": "ETH", "ifname": "lo"}})
    d.wait_log("[INFO]bip_port_create: fd_client not found, set to false")
    return d, f"127.0.0.1:{udp_port}"


def bacnet(address, *steps, route=()):
    p = subprocess.run(["node", str(CLIENT), str(free_port()), address, json.dumps(steps), *map(str, route)],
                       capture_output=True, timeout=60)
    return [json.loads(s) for s in p.stdout.decode().splitlines() if s.startswith("{")]


def mib(d, **args):
    return d.request({"method": "get mapping mib", "name": "free_client", **args})


def until(fn, timeout=10.0):
    """fn() once it is truthy (polled; the daemon works on its own clock)."""
    end = time.monotonic() + timeout
    while True:
        v = fn()
        if v or time.monotonic() > end:
            return v
        time.sleep(0.05)


@pytest.fixture
def modbus_server():
    port = free_port()
    p = subprocess.Popen(["/usr/bin/python3", str(SERVER), str(port)], stdout=subprocess.PIPE)
    assert read_line(p.stdout, f"the Modbus TCP server on port {port} starting").strip() == b"ready"
    yield port
    p.kill()
    p.wait()


def registers(port, address, count):
    from pymodbus.client import ModbusTcpClient
    c = ModbusTcpClient("127.0.0.1", port=port)
    assert c.connect()
    try:
        return c.read_holding_registers(address, count, unit=1).registers
    finally:
        c.close()


def oid(t, i):
    return {"type": t, "instance": i}


def test_modbus_server_through_a_lua_bus(routerd, modbus_server):
    d, address = start(routerd, {"script": {"modbus": MODBUS_SCRIPT},
                                 "fcbus": [bus("b1", f"127.0.0.1:{modbus_server}")]})
    d.wait_log("[INFO]freeclient bus:b1 device:dev online")
    got = bacnet(address, ["read", DEV, DEVICE, P_OBJECT_LIST], ["read", DEV, DEVICE, P_STRUCTURED_OBJECT_LIST],
                 ["read", SV, 3000, P_SUBORDINATE_LIST], ["read", SV, 3000, P_OBJECT_NAME],
                 ["read", BI, 10, P_OBJECT_NAME], ["read", BI, 10, P_PRESENT_VALUE],
                 ["read", AI, 3000, P_OBJECT_NAME], ["read", AI, 3000, P_PRESENT_VALUE],
                 ["read", AI, 3000, P_RELIABILITY], ["read", BI, 3002, P_PRESENT_VALUE])
    assert all("value" in g for g in got), got
    objects = got[0]["value"]
    for o in (oid(SV, 3000), oid(AI, 3000), oid(AV, 3001), oid(BI, 3002), oid(BI, 10)):
        assert o in objects, objects
    views = got[1]["value"]
    assert oid(SV, 3000) in views and len(views) == 2, views  # the device's and "freeClient"
    members = sorted((m["value"]["type"], m["value"]["instance"]) for m in got[2]["value"])
    assert members == [(AI, 3000), (AV, 3001), (BI, 3002)], got[2]
    assert [got[3]["value"], got[4]["value"], got[6]["value"]] == [["b1|dev|"], ["b1|dev|comm|online"], ["b1|dev|reg0"]]
    assert got[5]["value"] == [1], "online"
    assert got[7]["value"] == [0x1000] and got[8]["value"] == [0], got[7:9]
    assert got[9]["value"] == [1], "bit 0 of 0x1001"

    # A BACnet write reaches the server's register through the script.
    assert bacnet(address, ["write", AV, 3001, P_PRESENT_VALUE, REAL, 1234, 0]) == [{"written": True}]
    assert until(lambda: registers(modbus_server, 5, 1) == [1234])

    assert mib(d, bus="b1", device="dev") == \
        {"result": {"onoff": True, "points": {"AI0": "4096#0#4096", "AV1": "1234#6#", "BI2": "1#0#1"}}}
    report = mib(d, script=1)["result"]
    assert report["total_mem"] >= 524288 and 0 < report["used_mem"] < report["total_mem"], report
    assert report["scripts"] == {"modbus": {"b1": {}}}
    assert mib(d, bus="b1") == {"error_code": -3, "reason": "invalid slave"}
    assert mib(d, bus="zz", device="dev") == {"error_code": -4, "reason": "bus not found"}


class _Closing(TcpServer):
    """Accepts, reads the request and closes without an answer."""

    def accepted(self, conn):
        conn.recv(100)
        conn.close()


RESULT_SCRIPT = r"""
return orvel.interface_tcp, function(bus)
  orvel.onoff(1, true)
  orvel.sndrcvtcp(string.pack(">I2I2I2BBI2I2", 1, 0, 6, 1, 3, 0, 1), MINLEN, MAXLEN, 1000, function(b, result, data)
    orvel.updatepoint(1, 1, result)
    orvel.updatepoint(1, 2, #data)
    orvel.timer(nil, 100000, print)
  end)
end
"""


def test_tcp_exchange_results(routerd, modbus_server):
    silent = TcpServer()  # accepts and never answers
    closing = _Closing()
    points = [{"name": "result", "instance": 0, "tag": "r", "object_type": "AI"},
              {"name": "length", "instance": 1, "tag": "n", "object_type": "AI"}]
    servers = {"ok": f"127.0.0.1:{modbus_server}", "silent": f"127.0.0.1:{silent.port}",
               "closing": f"127.0.0.1:{closing.port}", "refused": f"127.0.0.1:{free_port()}",
               "broadcast": "255.255.255.255:502"}
    buses = [bus(name, server, "result", 1000 * (i + 1), points) for i, (name, server) in enumerate(servers.items())]
    # A reply of 11 bytes read into 4 (the minimum capped by the size), or
    # waited for as 4096 of a size of 8000 taken as 4096 (time-out).
    buses.append(bus("capped", servers["ok"], "capped", 6000, points))
    buses.append(bus("large", servers["ok"], "large", 7000, points))
    scripts = {"result": RESULT_SCRIPT.replace("MINLEN", "11").replace("MAXLEN", "11"),
               "capped": RESULT_SCRIPT.replace("MINLEN", "10").replace("MAXLEN", "4"),
               "large": RESULT_SCRIPT.replace("MINLEN", "4096").replace("MAXLEN", "8000")}
    d, _ = start(routerd, {"script": scripts, "fcbus": buses})
    want = {"ok": "0#0#0", "silent": "-1#0#-1", "closing": "-2#0#-2", "refused": "-4#0#-4", "broadcast": "-4#0#-4",
            "capped": "0#0#0", "large": "-1#0#-1"}
    for name, text in want.items():
        got = until(lambda: mib(d, bus=name, device="dev")["result"]["points"]["AI0"] == text and
                    mib(d, bus=name, device="dev"))
        assert got, (name, mib(d, bus=name, device="dev"))
    assert mib(d, bus="ok", device="dev")["result"]["points"]["AI1"] == "11#0#11"
    assert mib(d, bus="capped", device="dev")["result"]["points"]["AI1"] == "4#0#4"
    assert mib(d, bus="large", device="dev")["result"]["points"]["AI1"] == "11#0#11"
    assert mib(d, script=1)["result"]["scripts"]["result"] == {n: {} for n in servers}
    silent.close()
    closing.close()


RETRY_SCRIPT = r"""
local function again(bus, result, data)
  bus.n = (bus.n or 0) + 1
  orvel.updatepoint(1, 1, bus.n)
  orvel.sndrcvtcp("q", 1, 10, 1000, again)
end
return orvel.interface_tcp, function(bus)
  orvel.onoff(1, true)
  orvel.sndrcvtcp("q", 1, 10, 1000, again)
end
"""


def test_a_retry_from_the_callback_waits_out_the_reconnect_interval(routerd):
    refused = socket.socket()
    refused.bind(("127.0.0.1", 0))  # bound, never listening: every connect is refused
    closing = _Closing()
    servers = {"refused": refused.getsockname()[1], "closing": closing.port}
    points = [{"name": "callbacks", "instance": 0, "tag": "n", "object_type": "AI"}]
    buses = [dict(bus(name, f"127.0.0.1:{port}", "retry", 1000 * (i + 1), points), reconnect_interval=500)
             for i, (name, port) in enumerate(servers.items())]
    began = time.monotonic()
    d, _ = start(routerd, {"script": {"retry": RETRY_SCRIPT}, "fcbus": buses})

    def callbacks(name):
        return float(mib(d, bus=name, device="dev")["result"]["points"]["AI0"].split("#")[0])

    for name in servers:
        assert until(lambda: callbacks(name) >= 5), (name, mib(d, bus=name, device="dev"))
    counts = {name: callbacks(name) for name in servers}
    elapsed = time.monotonic() - began
    # Per interval (less a wheel tick) two callbacks: the waiting exchange's
    # connect error, and its retry's failed connect. Without a wait: thousands.
    for name, n in counts.items():
        assert n <= 2 * elapsed / 0.45 + 3, (name, n, elapsed)
    assert mib(d, script=1)["result"]["scripts"]["retry"] == {n: {} for n in servers}
    refused.close()
    closing.close()


HOSTILE = {
    "loop": "while true do end",
    "handler": "xpcall(function() error('x') end, function() while true do end end)",
    "table": "local t = {} while true do t[#t + 1] = {} end",
    "rep": "local s = string.rep('x', 2^30)",
}
COUNTER = r"""
local function tick(bus)
  orvel.updatepoint(1, 1, (orvel.pointvalue(1, 1) or 0) + 1)
  orvel.timer(nil, 100, tick)
end
return 2, function(bus) orvel.onoff(1, true) orvel.timer(nil, 100, tick) end
"""


def test_hostile_scripts_stop_their_own_bus(routerd, modbus_server):
    scripts = {"good": COUNTER}
    for name, body in HOSTILE.items():
        scripts[name] = "return 2, function(bus) orvel.timer(nil, 100, print) " + body + " end"
    points = [{"name": "n", "instance": 0, "tag": "n", "object_type": "AI"}]
    names = ["good", *HOSTILE]
    buses = [bus(n, f"127.0.0.1:{modbus_server}", n, 1000 * (i + 1), points) for i, n in enumerate(names)]
    d, address = start(routerd, {"script": scripts, "fcbus": buses})
    want = {"loop": "out of cpu quota", "handler": "out of cpu quota", "table": "not enough memory",
            "rep": "not enough memory"}

    def stopped():
        s = mib(d, script=1)["result"]["scripts"]
        return all("error" in s[n][n] for n in want) and s

    s = until(stopped, timeout=30)
    assert s, mib(d, script=1)
    for n, text in want.items():
        assert text in s[n][n]["error"], (n, s[n][n])
    assert s["good"] == {"good": {}}
    first = float(mib(d, bus="good", device="dev")["result"]["points"]["AI0"].split("#")[0])
    assert until(lambda: float(mib(d, bus="good", device="dev")["result"]["points"]["AI0"].split("#")[0]) > first)
    assert bacnet(address, ["read", AI, 1000, P_PRESENT_VALUE])[0].get("value"), "BACnet still answers"
    for n in want:
        assert mib(d, bus=n, device="dev")["result"]["onoff"] is False


RS485_SCRIPT = r"""
local function fails(text, f, ...)
  local ok, e = pcall(f, ...)
  if ok or not string.find(e, text, 1, true) then error("case " .. text .. " got " .. tostring(e), 0) end
end
local cb = function() end
local poll
local function got(bus, result, data)
  orvel.updatepoint(1, 1, result)
  orvel.updatepoint(1, 2, data == "world" and 1 or 0)
  orvel.timer(nil, 200, poll)
end
function poll(bus)
  orvel.sndrcv485("hello", 0/0, 100, 0, got)
  -- An exchange in progress: the timer is ignored, a second exchange refused.
  orvel.timer(nil, 0, cb)
  fails("previous sndrcv not finish yet", orvel.sndrcv485, "x", 0, 0, 1, cb)
end
return orvel.interface_rs485, function(bus)
  fails("length(0) of string to send shall be in range of 1~2048", orvel.sndrcv485, "", 0, 0, 1, cb)
  fails("length(2049) of string to send shall be in range of 1~2048", orvel.sndrcv485, string.rep("x", 2049), 0, 0, 1, cb)
  fails("invalid interface type(1)", orvel.sndrcvtcp, nil, 1, 1, 1, cb)
  fails("invalid interface type(1)", orvel.tcpreset)
  if bus.baudrate ~= 9600 then error("baudrate " .. tostring(bus.baudrate), 0) end
  orvel.onoff(1, true)
  poll(bus)
end
"""


def test_rs485_bus_with_a_scripted_responder(routerd, tmp_path):
    from usbsim_line import Usbsim
    sim = Usbsim(tmp_path, "L", ["adapter A1 engine=channel"])
    try:
        points = [{"name": "result", "instance": 0, "tag": "r", "object_type": "AI"},
                  {"name": "match", "instance": 1, "tag": "m", "object_type": "AI"}]
        rs = {"name": "line", "type": 1, "resource": "rs485", "baudrate": 9600, "frame_ms": 5, "bit7": False,
              "parity": "none", "tag": "l", "script": "rs",
              "fcdevices": [{"name": "dev", "instance": 1000, "tag": "d", "fcpoints": points}]}
        d = routerd(app={"default_device": {"instance": DEVICE, "name": "example-router"},
                         "mappings": {"free_client": {"script": {"rs": RS485_SCRIPT}, "fcbus": [rs]}}},
                    network={"port": [{"enable": True, "net_num": 0, "dl_type": "BIP", "resource_name": "lo",
                                       "udp_port": free_port()}]},
                    resource={"lo": {"type": "ETH", "ifname": "lo"}, "rs485": {"type": "USB", "ifname": "0:0"}},
                    env=sim.env())
        # No reply yet: the exchanges time out.
        assert until(lambda: mib(d, bus="line", device="dev")["result"]["points"]["AI0"] == "-2#0#-2"), \
            (mib(d, bus="line", device="dev"), mib(d, script=1))
        assert sim.command("engine A1 0 reply " + b"world".hex()).startswith("ok")
        assert until(lambda: mib(d, bus="line", device="dev")["result"]["points"] == {"AI0": "5#0#5", "AI1": "1#0#1"}), \
            (mib(d, bus="line", device="dev"), mib(d, script=1))
        assert mib(d, script=1)["result"]["scripts"] == {"rs": {"line": {}}}
        d.stop()
    finally:
        sim.close()


def test_the_example_configuration_runs(routerd, modbus_server):
    """examples/freeclient: app.conf carries bus.lua; it polls the server."""
    example = src_dir() / "examples" / "freeclient"
    app = json.loads((example / "app.conf").read_text())
    fc = app["mappings"]["free_client"]
    assert fc["script"]["modbus_poll"] == (example / "bus.lua").read_text()
    fc["fcbus"][0]["server"] = f"127.0.0.1:{modbus_server}"
    net = json.loads((example / "network.conf").read_text())
    net["port"][0]["udp_port"] = free_port()
    d = routerd(app=app, network=net, resource=json.loads((example / "resource.conf").read_text()))
    d.wait_log("[INFO]freeclient bus:plant device:boiler online")
    points = until(lambda: mib(d, bus="plant", device="boiler")["result"]["points"])
    assert points["AI0"] == "4.0960001e+02#0#4.0960001e+02" and points["BI2"] == "1#0#1", points


def test_with_a_virtual_bus_devices_are_virtual_devices(routerd, modbus_server):
    d, address = start(routerd, {"script": {"modbus": MODBUS_SCRIPT},
                                 "fcbus": [bus("b1", f"127.0.0.1:{modbus_server}", instance=4242)]}, vbus=True)
    d.wait_log("[INFO]freeclient bus:b1 device:dev online")
    got = bacnet(address, ["read", DEV, 4242, P_OBJECT_NAME], ["read", DEV, 4242, P_OBJECT_LIST],
                 ["read", AI, 0, P_OBJECT_NAME], ["read", AI, 0, P_PRESENT_VALUE], route=(3, 1))
    assert got[0] == {"value": ["b1|dev"]}, got
    assert sorted((o["type"], o["instance"]) for o in got[1]["value"]) == [(AI, 0), (AV, 1), (BI, 2), (DEV, 4242)]
    assert got[2:] == [{"value": ["reg0"]}, {"value": [0x1000]}], got
    # The status object stays in the router's device, numbered by the MAC.
    assert bacnet(address, ["read", BI, 0, P_OBJECT_NAME], ["read", BI, 0, P_PRESENT_VALUE]) == \
        [{"value": ["b1|dev|comm|online"]}, {"value": [1]}]


def test_a_configuration_error_ends_the_start_with_69(routerd):
    points = [{"name": "p", "instance": 0, "tag": "t", "object_type": "BX"}]
    d = routerd(app={"default_device": {"instance": DEVICE, "name": "example-router"},
                     "mappings": {"free_client": {"script": {"s": "return 2, function() end"},
                                                  "fcbus": [bus("b1", "127.0.0.1:502", "s", points=points)]}}},
                ready=False)
    assert d.wait_exit() == 69
    for line in ("[ERROR]parsePoint: unrecognized object_type(BX) in p",
                 "[ERROR]parseDevice: parsing failed for 0 points item in dev",
                 "[ERROR]parseBus: parse 0 devices item failed in b1",
                 "[ERROR]freeclient_map_start: parse 0 buses failed",
                 "[ERROR]object_map_start: start up free_client failed"):
        assert line in d.lines, d.lines


def test_names_of_the_modbus_masters_status_objects_are_refused(routerd):
    """A bus and device named as a Modbus master and its slave would clash on
    "m1|s1|comm|online": refused at parse, with its line."""
    master = {"name": "m1", "server": "127.0.0.1:1", "slaves": [{"name": "s1", "instance": 3000, "station": 1,
              "update_ms": 1000, "offline_ms": 2000, "group_reg": 13, "unused_reg": 10, "timeout_ms": 500,
              "points": [{"name": "t", "instance": 1, "object_type": "AI", "address_type": "holding",
                          "address": 0, "data_type": "u16"}]}]}
    d = routerd(app={"default_device": {"instance": DEVICE, "name": "example-router"},
                     "mappings": {"modbus_master": [master], "free_client": {
                         "script": {"s": "return 2, function() end"},
                         "fcbus": [{"name": "m1", "type": 2, "server": "127.0.0.1:502", "tag": "t", "script": "s",
                                    "fcdevices": [{"name": "s1", "instance": 4000, "tag": "d", "fcpoints": POINTS}]}]}}},
                ready=False)
    assert d.wait_exit() == 69
    assert "[ERROR]parseDevice: object name m1|s1|comm|online in s1 already in use" in d.lines, "\n".join(d.lines)
    assert "[ERROR]object_map_start: start up free_client failed" in d.lines
