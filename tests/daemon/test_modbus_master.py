"""The Modbus master of the real daemon between two independent peers: a
pymodbus TCP server (tests/daemon/modbus_tcp_peer.py) on one side and a
BACnet/IP client (@bacnet-js/client, tests/peers/cov_client.js) on the
loopback interface on the other. Field values reach the objects, BACnet
writes reach the field, a failing server makes the slave offline and back,
and "get mapping mib" reports and carries raw exchanges."""

import json
import shutil
import subprocess

import pytest

from modbus_tcp_peer import ModbusTcpPeer
from ports import free_port
from routerd_harness import built_with_scripts, read_line, src_dir

PEERS = src_dir() / "tests" / "peers"
SCRIPT = PEERS / "cov_client.js"
DEVICE = 260001
AI, AO, AV, BI, BO, MV, SV = 0, 1, 2, 3, 4, 19, 29
PV, RELIABILITY, OBJECT_NAME, SUBORDINATE_LIST, OBJECT_LIST = 85, 103, 77, 211, 76
REAL, ENUMERATED, UNSIGNED, NULL = 4, 9, 2, 0

pytestmark = pytest.mark.skipif(
    not (shutil.which("node") and (PEERS / "node_modules" / "@bacnet-js" / "client").is_dir()),
    reason="needs node with tests/peers/node_modules (scripts/setup.sh)")

POINTS = [
    {"name": "temp", "instance": 1, "object_type": "AI", "address_type": "holding", "address": 0,
     "data_type": "s16", "scale": 0.1, "unit": 62},
    {"name": "flow", "instance": 2, "object_type": "AI", "address_type": "holding", "address": 1,
     "data_type": "float"},
    {"name": "setpoint", "instance": 3, "object_type": "AV", "address_type": "holding", "address": 10,
     "data_type": "u16"},
    {"name": "pump", "instance": 4, "object_type": "BO", "address_type": "holding", "address": 11, "bit_offset": 0},
    {"name": "fan", "instance": 5, "object_type": "BO", "address_type": "holding", "address": 11, "bit_offset": 4},
    {"name": "valve", "instance": 6, "object_type": "AO", "address_type": "holding", "address": 12,
     "data_type": "u16"},
    {"name": "relay", "instance": 7, "object_type": "BO", "address_type": "coil", "address": 0},
]


def start(routerd, peer, update_ms=1000, points=POINTS, keepalive=10000, **slave):
    udp_port = free_port()
    master = {"name": "m1", "server": f"127.0.0.1:{peer.port}", "reconnect_interval": 0, "keepalive": keepalive,
              "slaves": [{"name": "s1", "instance": 3000, "station": peer.unit, "update_ms": update_ms,
                          "offline_ms": 2 * update_ms, "group_reg": 13, "unused_reg": 10, "timeout_ms": 500,
                          "points": points, **slave}]}
    d = routerd(app={"default_device": {"instance": DEVICE, "name": "gw"}, "mappings": {"modbus_master": [master]}},
                network={"port": [{"enable": True, "net_num": 0, "dl_type": "BIP", "resource_name": "lo",
                                   "udp_port": udp_port}]},
                resource={"lo": {"type": "ETH", "ifname": "lo"}})
    return d, f"127.0.0.1:{udp_port}"


def client(address, command, arg):
    p = subprocess.run(["node", str(SCRIPT), str(free_port()), address, command, json.dumps(arg)],
                       capture_output=True, timeout=30)
    return [json.loads(s) for s in p.stdout.decode().splitlines() if s.startswith("{")]


def read(address, *props):
    got = client(address, "read", props)
    assert len(got) == len(props) and all("value" in g for g in got), got
    return [g["value"] for g in got]


def write(address, *writes):
    got = client(address, "write", writes)
    assert got == [{"written": True}] * len(writes), got


def test_values_and_writes_end_to_end(routerd):
    with ModbusTcpPeer() as peer:
        peer.set_hr(0, [215, 0x3FC0, 0, 0, 0, 0, 0, 0, 0, 0, 40, 0x0F00, 9])
        d, address = start(routerd, peer, update_ms=3000)
        d.wait_log("[INFO]mb_callback: device(m1|s1) online")
        assert peer.count(3) == 1, "one band: registers 0..12 in one read"
        got = read(address, [AI, 3001, PV], [AI, 3002, PV], [AV, 3003, PV], [BI, 10, PV], [AI, 11, PV],
                   [SV, 3000, OBJECT_NAME], [AI, 3001, OBJECT_NAME], [BI, 10, OBJECT_NAME])
        assert got[0] == [pytest.approx(21.5)]
        assert got[1] == [1.5]
        assert got[2] == [40]
        assert got[3] == [1], "online"
        assert got[4] == [0], "no failure"
        assert got[5:] == [["m1|s1|"], ["m1|s1|temp"], ["m1|s1|comm|online"]]
        # Every object whole in one ReadPropertyMultiple; the lists name them all.
        objects = [[AI, 3001], [AI, 3002], [AV, 3003], [BO, 3004], [BO, 3005], [AO, 3006], [BO, 3007],
                   [BI, 10], [AI, 10], [AI, 11], [SV, 3000]]
        rpm = client(address, "rpm", objects)
        assert len(rpm) == 1 and "objects" in rpm[0], rpm
        props = {(o["object"]["type"], o["object"]["instance"]): o["properties"] for o in rpm[0]["objects"]}
        assert props[(AI, 3001)][str(PV)] == [pytest.approx(21.5)] and props[(AI, 3001)]["117"] == [62]
        assert props[(BI, 10)]["4"] == ["Online"] and props[(BI, 10)]["46"] == ["Offline"]
        assert props[(AI, 11)]["117"] == [98] and props[(AI, 10)]["117"] == [73]
        listed, members = read(address, [8, DEVICE, OBJECT_LIST], [SV, 3000, SUBORDINATE_LIST])
        for t, i in objects:
            assert {"type": t, "instance": i} in listed, listed
        assert sorted((m["value"]["type"], m["value"]["instance"]) for m in members) == sorted(tuple(o) for o in objects[:7])
        # A write goes out well before the next poll; an equal one sends nothing.
        write(address, [AV, 3003, PV, REAL, 41, 0])
        peer.wait(lambda: peer.hr(10, 1) == [41], timeout=2, what="the AV write")
        assert peer.count(16) == 1 and peer.count(3) == 1, "function 10, and no read in between"
        write(address, [AV, 3003, PV, REAL, 41, 0])
        # Two bit fields of one register keep each other's bits and the field's.
        write(address, [BO, 3004, PV, ENUMERATED, 1, 8])
        peer.wait(lambda: peer.hr(11, 1) == [0x0F01], timeout=2, what="the pump bit")
        write(address, [BO, 3005, PV, ENUMERATED, 1, 8])
        peer.wait(lambda: peer.hr(11, 1) == [0x0F11], timeout=2, what="the fan bit")
        write(address, [BO, 3004, PV, ENUMERATED, 0, 8])
        peer.wait(lambda: peer.hr(11, 1) == [0x0F10], timeout=2, what="the pump off")
        assert peer.count(16) == 4, "the equal value not written again; the bit fields as whole registers"
        # Relinquished, the AO follows the field again and writes nothing.
        write(address, [AO, 3006, PV, REAL, 70, 8])
        peer.wait(lambda: peer.hr(12, 1) == [70], timeout=2, what="the AO write")
        write(address, [AO, 3006, PV, NULL, 0, 8])
        peer.set_hr(12, [33])
        peer.wait(lambda: read(address, [AO, 3006, PV])[0] == [33], timeout=8, what="the AO following the field")
        assert peer.hr(12, 1) == [33]
        # Coils.
        write(address, [BO, 3007, PV, ENUMERATED, 1, 8])
        peer.wait(lambda: peer.coils(0, 1) == [1], timeout=2, what="the coil")


def test_failures_offline_and_back(routerd):
    with ModbusTcpPeer() as peer:
        peer.set_hr(0, [100])
        d, address = start(routerd, peer, update_ms=500, points=POINTS[:1])
        d.wait_log("[INFO]mb_callback: device(m1|s1) online")
        peer.stop()
        n = len(d.lines)
        line = d.wait_log("[WARN]mb_callback: device(m1|s1) offline", start=n)
        fails = [s for s in d.lines[n:] if "reading address(4X00001) data_len(1) failed" in s]
        assert len(fails) == 3, d.lines[n:]
        got = read(address, [BI, 10, PV], [AI, 3001, RELIABILITY])
        assert got == [[0], [12]]
        # Offline: one attempt per offline_ms, then online after a good read.
        peer.start()
        d.wait_log("[INFO]mb_callback: device(m1|s1) online", start=n)
        assert read(address, [BI, 10, PV], [AI, 3001, RELIABILITY]) == [[1], [0]]
        assert line


def mib(d, **args):
    with d.connect() as c:
        return c.request_json({"method": "get mapping mib", "name": "modbus_master", **args}, timeout=10)


def test_mib_reports_and_raw_exchanges(routerd):
    with ModbusTcpPeer() as peer:
        peer.set_hr(0, [215])
        d, address = start(routerd, peer, update_ms=1000, points=POINTS[:1])
        d.wait_log("[INFO]mb_callback: device(m1|s1) online")
        rep = mib(d, master="m1", slave="s1")["result"]
        assert rep["onoff"] is True
        assert rep["fail_rate"] == 0
        assert rep["points"] == {"AI1": "2.1500000e+01#0#2.1500000e+01"}
        assert mib(d, master="m1", slave="nope") == {"error_code": -5, "reason": "slave not found"}
        raw = {"master": "m1", "station": 1, "timeout_ms": 1000}
        assert mib(d, **raw, address=0, is_reg=True, writable=True, data_len=2) == \
            {"result": {"error": 0, "value": [215, 0]}}
        assert mib(d, **raw, address=20, is_reg=True, value=[1, 2, 3]) == {"result": {"error": 0}}
        assert peer.hr(20, 3) == [1, 2, 3] and peer.count(16) == 1
        assert mib(d, **raw, address=30, is_reg=True, value=7) == {"result": {"error": 0}}
        assert peer.hr(30, 1) == [7] and peer.count(6) == 1
        assert mib(d, **raw, address=0, value=[5], unused_bit=13) == {"result": {"error": 0}}
        assert peer.coils(0, 4) == [1, 0, 1, 0] and peer.count(15) == 1
        assert mib(d, **raw, address=0, writable=True, data_len=3) == {"result": {"error": 0, "value": [5], "unused_bit": 13}}
        # Any function code: 03 as a raw request, its reply data as octets.
        assert mib(d, **raw, function=3, data=[0, 0, 0, 1]) == {"result": {"error": 0, "value": [2, 0, 215]}}
        # An address the server does not have: its exception code.
        assert mib(d, **raw, address=200, is_reg=True, writable=True, data_len=1) == {"result": {"error": 2}}
        assert mib(d, **raw, address=0, is_reg=True, data_len=126) == {"error_code": -7, "reason": "invalid parameter"}


REFUSED = [
    ({"master": 1}, -2, "invalid master"),
    ({"master": "m1", "slave": 7}, -3, "invalid slave"),
    ({"master": "zz", "slave": "s1"}, -4, "master not found"),
    ({"master": "zz", "station": 1, "address": 0, "data_len": 1, "timeout_ms": 100}, -4, "master not found"),
]


def test_mib_refuses_unknown_names(routerd):
    with ModbusTcpPeer() as peer:
        d, _ = start(routerd, peer, points=POINTS[:1])
        d.wait_started()
        assert [mib(d, **args) for args, _, _ in REFUSED] == \
            [{"error_code": code, "reason": reason} for _, code, reason in REFUSED]


def test_slaves_as_virtual_devices(routerd):
    """With a virtual bus each slave is a device of its own on the bus's
    network: it answers Who-Is and ReadProperty through the router while its
    slave is online, and nothing while it is offline."""
    import socket
    from bip_peer import bvll, npdu
    with ModbusTcpPeer() as peer, ModbusTcpPeer(unit=2) as peer2:
        peer.set_hr(0, [215])
        peer2.stop()
        udp_port = free_port()
        slave = {"station": 1, "update_ms": 500, "offline_ms": 1000, "timeout_ms": 300, "points": POINTS[:1]}
        masters = [{"name": "m1", "server": f"127.0.0.1:{peer.port}", "reconnect_interval": 0,
                    "slaves": [{"name": "s1", "instance": 5000, **slave}]},
                   {"name": "m2", "server": f"127.0.0.1:{peer2.port}", "reconnect_interval": 0,
                    "slaves": [{"name": "s2", "instance": 6000, **slave, "station": 2}]}]
        d = routerd(app={"default_device": {"instance": DEVICE, "name": "gw"}, "mappings": {"modbus_master": masters}},
                    network={"port": [{"enable": True, "net_num": 1, "dl_type": "BIP", "resource_name": "lo",
                                       "udp_port": udp_port}, {"enable": True, "net_num": 3, "dl_type": "VBUS"}]},
                    resource={"lo": {"type": "ETH", "ifname": "lo"}},
                    update={"app": {"devices": [{"instance": DEVICE}, {"instance": 777}]}})
        d.wait_log("[INFO]mb_callback: device(m1|s1) online")
        d.wait_log("[WARN]mb_callback: device(m2|s2) offline")
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        s.settimeout(2)
        # Who-Is to the bus's network: the online slave's device (instance 777
        # from update.conf, MAC 1) answers; the offline one does not.
        s.sendto(bvll(0x0A, npdu(bytes.fromhex("10 08"), dnet=3, dadr=b"")), ("127.0.0.1", udp_port))
        iams = []
        try:
            while True:
                data, _ = s.recvfrom(1500)
                iams.append(data.hex())
        except socket.timeout:
            pass
        assert len(iams) == 1, iams
        assert "c4020003 09".replace(" ", "") in iams[0], iams  # I-Am of device 777
        # ReadProperty Present_Value of analog input 1 in that device.
        read_pv = bytes.fromhex("00 05 07 0c 0c 00 00 00 01 19 55")
        s.sendto(bvll(0x0A, npdu(read_pv, dnet=3, dadr=b"\x01", expecting_reply=True)), ("127.0.0.1", udp_port))
        answer, _ = s.recvfrom(1500)
        assert answer.endswith(bytes.fromhex("3e 44 41 ac 00 00 3f")), answer.hex()  # REAL 21.5


TURNAROUND_US = 4010  # an RTU slave's silence: 3.5 characters of 11 bits at 9600 baud


@pytest.mark.parametrize("framing", ["rtu", "ascii"])
def test_serial_slave_on_the_simulated_line(routerd, tmp_path, framing):
    """An RTU and an ASCII slave (pymodbus, unit 17, holding i = 0x1000 + i)
    behind the simulated adapter's line: read, written and read back."""
    from usbsim_line import Usbsim
    sim = Usbsim(tmp_path, "L", ["adapter A1 engine=channel"])
    slave = None
    try:
        udp_port = free_port()
        master = {"name": "m1", "resource": "rs485",
                  "slaves": [{"name": "s1", "instance": 3000, "station": 17, "baudrate": 9600,
                              "ascii": framing == "ascii", "update_ms": 300, "timeout_ms": 500,
                              "points": [{"name": "h0", "instance": 1, "object_type": "AI", "address_type": "holding",
                                          "address": 0, "data_type": "u16"},
                                         {"name": "h1", "instance": 2, "object_type": "AV", "address_type": "holding",
                                          "address": 1, "data_type": "u16"}]}]}
        d = routerd(app={"default_device": {"instance": DEVICE, "name": "gw"},
                         "mappings": {"modbus_master": [master]}},
                    network={"port": [{"enable": True, "net_num": 0, "dl_type": "BIP", "resource_name": "lo",
                                       "udp_port": udp_port}]},
                    resource={"lo": {"type": "ETH", "ifname": "lo"}, "rs485": {"type": "USB", "ifname": "0:0"}},
                    env=sim.env())
        # The pty belongs to the line settings the bus selects: asked for once
        # the first exchange went out (and found nobody).
        d.wait_log("[WARN]mb_callback: device(m1|s1) offline", timeout=20)
        # pymodbus on a pty answers at once, a real slave after its turnaround:
        # the line holds the answer back that long (in both framings).
        reply = sim.command(f"engine A1 0 pty turnaround={TURNAROUND_US}")
        assert reply.startswith("ok "), reply
        slave = subprocess.Popen(["/usr/bin/python3", str(src_dir() / "tests" / "datalink" / "pymodbus_slave.py"),
                                  framing, reply[3:]], stdout=subprocess.PIPE, text=True)
        assert read_line(slave.stdout, "the pymodbus slave starting").strip() == "ready"
        d.wait_log("[INFO]mb_callback: device(m1|s1) online", timeout=20)
        address = f"127.0.0.1:{udp_port}"
        assert read(address, [AI, 3001, PV], [AV, 3002, PV]) == [[0x1000], [0x1001]]
        write(address, [AV, 3002, PV, REAL, 77, 0])
        n = len(d.lines)
        ModbusTcpPeer.wait(lambda: read(address, [AV, 3002, PV])[0] == [77], timeout=5, what="the written value")
        assert not [s for s in d.lines[n:] if "failed" in s], d.lines[n:]
        # A raw request on a serial master: station 0 (broadcast) and a missing
        # baud rate are parameter errors; a good one answers from the line.
        raw = {"master": "m1", "address": 0, "is_reg": True, "writable": True, "data_len": 1, "timeout_ms": 500}
        assert mib(d, **raw, station=0, baudrate=9600) == {"error_code": -7, "reason": "invalid parameter"}
        assert mib(d, **raw, station=17) == {"error_code": -7, "reason": "invalid parameter"}
        got = mib(d, **raw, station=17, baudrate=9600, ascii=framing == "ascii")["result"]
        assert got["error"] == 0 and got["value"] == [0x1000], got
        # The reply time counts the quiet line less the reply's first character
        # (at most 11 bits), in ticks of 5 us: at least the turnaround less that.
        assert TURNAROUND_US - 1146 - 5 <= got["respond_time"] < raw["timeout_ms"] * 1000, got
    finally:
        if slave:
            slave.kill()
            slave.wait()
        sim.close()


@pytest.mark.parametrize("bad, lines", [
    ({"name": "m2", "points": [{**POINTS[0], "address": 70000}]},
     ["[ERROR]parsePoint: invalid address value(70000.000000) and data len(1) in temp",
      "[ERROR]parseSlave: parsing failed for 0 points item in s2",
      "[ERROR]parseMaster: parse 0 slaves item failed in m2",
      "[ERROR]mbmaster_map_start: parse 1 masters failed"]),
    # Found while the runtimes are built: the first master's are undone.
    ({"name": "m1", "points": POINTS[:1]},
     ["[ERROR]master_rt_init: duplicated master name m1", "[ERROR]mbmaster_map_start: init master info failed"]),
])
def test_a_configuration_error_fails_the_start_cleanly(routerd, bad, lines):
    """The chain of lines and status 69 (no crash, no sanitizer report)."""
    with ModbusTcpPeer() as peer:
        good = {"name": "m1", "server": f"127.0.0.1:{peer.port}",
                "slaves": [{"name": "s1", "instance": 3000, "station": 1, "update_ms": 100, "points": POINTS[:1]}]}
        second = {"name": bad["name"], "server": "127.0.0.1:1",
                  "slaves": [{"name": "s2", "instance": 4000, "station": 1, "update_ms": 100, "points": bad["points"]}]}
        d = routerd(app={"default_device": {"instance": DEVICE, "name": "gw"},
                         "mappings": {"modbus_master": [good, second]}}, ready=False)
        assert d.wait_exit() == 69
        for line in lines + ["[ERROR]object_map_start: start up modbus_master failed"]:
            assert line in d.lines, d.lines


def test_a_server_closing_an_idle_connection_costs_no_failure(routerd):
    with ModbusTcpPeer() as peer:
        peer.set_hr(0, [5])
        d, address = start(routerd, peer, update_ms=400, points=POINTS[:1], keepalive=300000)
        d.wait_log("[INFO]mb_callback: device(m1|s1) online")
        reads = peer.count(3)
        n = len(d.lines)
        peer.stop()   # closes the idle connection between two polls
        peer.start()
        peer.wait(lambda: peer.count(3) >= reads + 3, timeout=5, what="polls on the new connection")
        assert not [s for s in d.lines[n:] if "failed" in s or "offline" in s], d.lines[n:]


def test_a_register_change_reaches_a_cov_subscriber(routerd):
    from test_capcontrol_cov import Subscriber
    with ModbusTcpPeer() as peer:
        peer.set_hr(0, [200])
        d, address = start(routerd, peer, update_ms=200, points=POINTS[:1])
        d.wait_log("[INFO]mb_callback: device(m1|s1) online")
        sub = Subscriber(address, AI, 3001, 9, 300)
        try:
            sub.next("ack")
            first = sub.next("notify")
            assert [v["value"] for v in first["values"] if v["property"] == PV] == [[pytest.approx(20.0)]]
            peer.set_hr(0, [235])
            second = sub.next("notify")
            assert [v["value"] for v in second["values"] if v["property"] == PV] == [[pytest.approx(23.5)]]
        finally:
            sub.close()


# Three registers: a tenth of the third one plus the register count; written
# back as the value times ten into the third.
CONVERSION = ("return function(i, r) return string.unpack('>i2', r, 5) / 10 + i.regcnt end, "
          "function(i, v) return string.pack('>i2i2i2', 0, 0, math.floor((v - 3) * 10 + 0.5)) end")


@pytest.mark.skipif(not built_with_scripts(), reason="routerd built without scripts")
def test_opaque_points_through_a_conversion_script(routerd):
    with ModbusTcpPeer() as peer:
        peer.set_hr(20, [0, 0, 123])
        points = [{"name": "raw", "instance": 1, "object_type": "AV", "address_type": "holding", "address": 20,
                   "data_type": "o48", "script": "tenths"}]
        udp_port = free_port()
        conf = {"script": {"tenths": CONVERSION, "unused": "return function() return 1 end"},
                "master": [{"name": "m1", "server": f"127.0.0.1:{peer.port}", "reconnect_interval": 0,
                            "slaves": [{"name": "s1", "instance": 3000, "station": 1, "update_ms": 300,
                                        "group_reg": 3, "points": points}]}]}
        d = routerd(app={"default_device": {"instance": DEVICE, "name": "gw"}, "mappings": {"modbus_master": conf}},
                    network={"port": [{"enable": True, "net_num": 0, "dl_type": "BIP", "resource_name": "lo",
                                       "udp_port": udp_port}]},
                    resource={"lo": {"type": "ETH", "ifname": "lo"}})
        d.wait_log("[INFO]mb_callback: device(m1|s1) online")
        address = f"127.0.0.1:{udp_port}"
        assert read(address, [AV, 3001, PV]) == [[pytest.approx(15.3)]]
        write(address, [AV, 3001, PV, REAL, 7.5, 0])
        peer.wait(lambda: peer.hr(20, 3) == [0, 0, 45], timeout=3, what="the script's image")
        scripts = mib(d, script=1)["result"]["scripts"]
        assert list(scripts) == ["tenths"], scripts  # the unused one was freed
        assert scripts["tenths"]["reference"] == 1


@pytest.mark.skipif(not built_with_scripts(), reason="routerd built without scripts")
def test_a_script_that_does_not_load_fails_the_start(routerd):
    conf = {"script": {"bad": "return 1 +"}, "master": []}
    d = routerd(app={"default_device": {"instance": DEVICE, "name": "gw"}, "mappings": {"modbus_master": conf}},
                ready=False)
    assert d.wait_exit() == 69
    assert [s for s in d.lines if s.startswith("[ERROR]bad init: ")], d.lines
