"""routerd routing between a BACnet/IP port (net 1 on lo) and an MS/TP port
(net 2) whose adapter is the simulator's, on a simulated line where station 5
is a scripted BACnet device: a Who-Is and a ReadProperty from a UDP client on
B/IP reach the device and its answers come back with SNET 2 / SADR 05; the
line capture is read by tshark."""

import socket
import subprocess
import tempfile

import pytest

from bip_peer import UNICAST, Peer, bvll, npdu
from ether_capture import pcap_records, read_capture
from ports import free_port
from usbsim_line import Usbsim

H = bytes.fromhex
WHOIS = H("10 08")
READ = H("00 05 07 0c 0c 02 00 03 ed 19 55")       # ReadProperty device,1005 present-value
ACK = H("30 07 0c 0c 02 00 03 ed 19 55 3e 44 42 28 00 00 3f")
IAM_HEAD = H("10 00 c4 02 00 03 ed")                # I-Am device,1005


@pytest.fixture
def router(routerd, tmp_path):
    pcap = tmp_path / "line.pcap"
    sim = Usbsim(tmp_path, f"L baud=38400 max_master=15 pcap={pcap} station=5:device:1005",
                 ["adapter A1 engine=mstp line=L"])
    udp_port = free_port()
    d = routerd(network={"port": [
        {"enable": True, "net_num": 1, "dl_type": "BIP", "resource_name": "lo", "udp_port": udp_port},
        {"enable": True, "net_num": 2, "dl_type": "MSTP", "resource_name": "rs485", "baudrate": 38400,
         "this_station": 3, "max_master": 15, "capture_size": 65536},
    ]}, resource={"lo": {"type": "ETH", "ifname": "lo"}, "rs485": {"type": "USB", "ifname": "0:0"}},
        env=sim.env())
    d.wait_log("[INFO]route_add_direct_entry: bind direct net(2) on port(1)", timeout=20)
    assert d.request({"method": "port capture start/stop", "start": True, "size": 65536, "port_id": 1}) == \
        {"result": {"start": True, "size": 65536}}
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    yield d, Peer(udp, "bip client"), ("127.0.0.1", udp_port), pcap
    udp.close()
    d.stop()
    sim.close()


def test_whois_and_read_property_cross_to_the_mstp_station_and_back(router):
    d, client, to, pcap = router
    # Who-Is to every station of network 2 arrives as an MS/TP broadcast; the
    # device's I-Am comes back from SNET 2 / SADR 05.
    client.send(bvll(UNICAST, npdu(WHOIS, dnet=2)), to)
    iam = client.expect(lambda m: IAM_HEAD in m, timeout=15)
    assert iam == bvll(UNICAST, npdu(iam[iam.index(IAM_HEAD):], snet=2, sadr=b"\x05"))

    client.send(bvll(UNICAST, npdu(READ, dnet=2, dadr=b"\x05", expecting_reply=True)), to)
    ack = client.expect(lambda m: m.endswith(ACK), timeout=10)
    assert ack == bvll(UNICAST, npdu(ACK, snet=2, sadr=b"\x05"))

    mib = d.request({"method": "get port mib", "port_id": 1, "clear": False})["result"]
    assert mib["exist_nodes"][0] == (1 << 3) | (1 << 5)
    assert mib["tx_ok"] >= 2 and mib["rx_ok"] >= 2 and mib["failed"] is False

    # The port's capture through the capture services and the simulator's
    # line capture, both as tshark reads them: every frame checks.
    with d.connect() as c:
        port_pcap, _, _ = read_capture(c, 1)
    assert isinstance(port_pcap, bytes)
    assert port_pcap[20:24] == (165).to_bytes(4, "little")
    line_rows = mstp_rows(pcap.read_bytes())
    port_rows = mstp_rows(port_pcap)
    for rows in (line_rows, port_rows):
        assert rows and all(status == "1" or status == "1,1" for _, status in rows), rows
    assert {0, 1, 2, 5, 6} <= {t for t, _ in line_rows}
    # The port saw the data frames as the line carried them, in order.
    data = lambda recs: [r for r in recs if r[2] in (5, 6)]
    assert data(pcap_records(port_pcap)) == data(pcap_records(pcap.read_bytes()))[-len(data(pcap_records(port_pcap))):]
    assert len(data(pcap_records(port_pcap))) == 4


def mstp_rows(pcap: bytes) -> list[tuple[int, str]]:
    """(frame type, checksum status) of every frame tshark reads in the file."""
    with tempfile.NamedTemporaryFile(suffix=".pcap") as f:
        f.write(pcap)
        f.flush()
        out = subprocess.run(["tshark", "-r", f.name, "-T", "fields", "-e", "mstp.frame_type",
                              "-e", "mstp.checksum.status"], capture_output=True, text=True, check=True)
    return [(int(t), st) for t, st in (line.split("\t") for line in out.stdout.splitlines())]
