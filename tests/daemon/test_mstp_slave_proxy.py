"""The MS/TP slave proxy on a simulated line: routerd (B/IP net 1 on lo,
MS/TP net 2 at station 3) probes the line, binds the scripted slaves 5 and 7
(devices 1005 and 1007), lists them in the port MIB and in
Slave_Address_Binding, and answers a Who-Is for them: one from a UDP client
on B/IP routed to network 2 gets an I-Am per slave from SNET 2 / SADR of the
slave, and one from a station on the line (this test, on the simulator's
pty) gets I-Am frames sent from each slave's MAC, as tshark reads the line
capture."""

import socket
import subprocess
import time

import pytest

from bip_peer import UNICAST, Peer, bvll, npdu
from mstp_station import PtyStation, frame
from ports import free_port
from usbsim_line import Usbsim

H = bytes.fromhex
PTY = 6
SLAVES = {5: 1005, 7: 1007}


def iam(instance: int) -> bytes:
    """The proxied I-Am of a slave: 480 octets, no segmentation, vendor 7."""
    oid = (8 << 22 | instance).to_bytes(4, "big")
    return H("10 00 c4") + oid + H("22 01 e0 91 03 21 07")


@pytest.fixture
def line(routerd, tmp_path):
    pcap = tmp_path / "line.pcap"
    pty = tmp_path / "line.pty"
    stations = " ".join(f"station={m}:slave:{i}" for m, i in SLAVES.items())
    sim = Usbsim(tmp_path, f"L baud=38400 max_master=7 pcap={pcap} pty={pty} {stations} station={PTY}:external",
                 ["adapter A1 engine=mstp line=L"])
    # Station 6 on the pty passes the token to 3.
    station = PtyStation(str(pty), PTY, next_station=3)
    station.start()
    udp_port = free_port()
    d = routerd(network={"port": [
        {"enable": True, "net_num": 1, "dl_type": "BIP", "resource_name": "lo", "udp_port": udp_port},
        {"enable": True, "net_num": 2, "dl_type": "MSTP", "resource_name": "rs485", "baudrate": 38400,
         "this_station": 3, "max_master": 7,
         "proxy": {"enable": True, "auto_discovery": True, "discovery_nodes": [4, 5, 7]}},
    ]}, resource={"lo": {"type": "ETH", "ifname": "lo"}, "rs485": {"type": "USB", "ifname": "0:0"}},
        env=sim.env())
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    yield d, Peer(udp, "bip client"), ("127.0.0.1", udp_port), station, pcap
    udp.close()
    station.stop()
    d.stop()
    sim.close()


def test_slaves_are_bound_listed_and_answered_for(line):
    d, client, to, station, pcap = line
    for mac, instance in SLAVES.items():
        d.wait_log(f"[INFO]sp_bind: new binding device({instance}) on net(2) mac({mac})", timeout=40)

    mib = d.request({"method": "get port mib", "port_id": 1, "clear": False})["result"]
    proxied = sorted(mib["proxy"]["proxing"], key=lambda e: e["mac"])
    assert proxied == [{"mac": m, "segmentation_support": 3, "max_apdu": 480, "device_id": i, "vendor_id": 7,
                        "vendor_name": proxied[0]["vendor_name"]} for m, i in SLAVES.items()]

    # Slave_Address_Binding of the router's own device, read from B/IP.
    read = H("00 05 01 0c 0c 02 3f ff ff 19 ab")
    ack = client.request(bvll(UNICAST, npdu(read, expecting_reply=True)), to,
                         lambda m: H("30 01 0c") in m, timeout=5)
    value = ack[ack.index(H("19 ab 3e")) + 3:-1]
    bindings = {value[i:i + 9] for i in range(0, len(value), 9)}
    assert bindings == {H("c4") + (8 << 22 | i).to_bytes(4, "big") + H("21 02 61") + bytes([m])
                        for m, i in SLAVES.items()}, value.hex()

    # A Who-Is from B/IP routed to network 2: an I-Am per slave from SNET 2 / its MAC.
    client.send(bvll(UNICAST, npdu(H("10 08"), dnet=2)), to)
    want = {bvll(UNICAST, npdu(iam(i), snet=2, sadr=bytes([m]))) for m, i in SLAVES.items()}
    got = set()

    def take(m):
        if m in want:
            got.add(m)
        return got == want
    client.until(take, timeout=10)

    # A Who-Is from station 6 on the line: the I-Ams go to it from the slaves' MACs.
    station.queue(frame(6, 255, PTY, H("01 00 10 08")))
    deadline = time.monotonic() + 10
    got = lambda: [(src, data) for _, ftype, src, data in station.data if ftype == 6]
    while {s for s, _ in got()} != set(SLAVES) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert {(s, data) for s, data in got()} >= {(m, H("01 00") + iam(i)) for m, i in SLAVES.items()}
    time.sleep(0.5)
    rows = subprocess.run(["tshark", "-r", str(pcap), "-Y", "bacapp.unconfirmed_service == 0 && mstp.dst == 6",
                           "-T", "fields", "-e", "mstp.src", "-e", "bacapp.instance_number"],
                          capture_output=True, text=True, check=True).stdout.split()
    pairs = {(int(rows[i]), int(rows[i + 1])) for i in range(0, len(rows) - 1, 2)}
    # The router's own device (station 3) answers too.
    assert {p for p in pairs if p[0] != 3} == set(SLAVES.items()), rows

    # The flags as the Device shows them, and Slave_Proxy_Enable[1] written false:
    # the port's bindings go from the list and the MIB.
    oid = ack[ack.index(H("30 01 0c 0c")) + 4:][:4]
    for prop, value in ((0xAC, "11"), (0xA9, "11"), (0x40, "21 07"), (0x3F, "21 01")):
        rp = client.request(bvll(UNICAST, npdu(H("00 05 02 0c 0c") + oid + bytes([0x19, prop]), expecting_reply=True)),
                            to, lambda m: H("30 02 0c") in m, timeout=5)
        assert rp.endswith(bytes([0x19, prop, 0x3E]) + H(value) + H("3f")), (hex(prop), rp.hex())
    wp = H("00 05 03 0f 0c") + oid + H("19 ac 29 01 3e 10 3f")
    assert client.request(bvll(UNICAST, npdu(wp, expecting_reply=True)), to,
                          lambda m: H("20 03 0f") in m or H("50 03") in m, timeout=5).endswith(H("20 03 0f"))
    mib = d.request({"method": "get port mib", "port_id": 1, "clear": False})["result"]
    assert mib["proxy"] == {}
    ack = client.request(bvll(UNICAST, npdu(H("00 05 04 0c 0c 02 3f ff ff 19 ab"), expecting_reply=True)), to,
                         lambda m: H("30 04 0c") in m, timeout=5)
    assert ack.endswith(H("19 ab 3e 3f"))

    # Without an index the booleans go to the ports in order; one beyond the
    # ports ends the write, which still succeeds.
    wp = H("00 05 05 0f 0c") + oid + H("19 ac 3e 11 10 3f")
    assert client.request(bvll(UNICAST, npdu(wp, expecting_reply=True)), to,
                          lambda m: H("20 05 0f") in m or H("50 05") in m, timeout=5).endswith(H("20 05 0f"))
    rp = client.request(bvll(UNICAST, npdu(H("00 05 06 0c 0c") + oid + H("19 ac"), expecting_reply=True)), to,
                        lambda m: H("30 06 0c") in m, timeout=5)
    assert rp.endswith(H("19 ac 3e 11 3f"))
    d.wait_log("[INFO]sp_bind: new binding device(1005) on net(2) mac(5)", timeout=40,
               start=len(d.lines))

    # The change report carries the port's proxy settings back for update.conf.
    report = d.request({"method": "get cfg changing", "network": [1]})["result"]["network"][0]
    assert report["proxy"] == {"enable": True, "auto_discovery": True, "manual_binding": []}
    assert report["port_id"] == 1
