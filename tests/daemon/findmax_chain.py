"""Maximum-APDU discovery across two chained routerds, in network namespaces,
for the daemon tests test_findmax_chain*.py.

    routerd A (device; BACnet/IP net 1, DUMMY net 3)
      | veth a1 10.77.1.1 -- b1 10.77.1.2, net 1
    routerd B (BACnet/IP net 1, MS/TP net 2: 501-octet NPDUs)
      | simulated MS/TP line
    requester: MS/TP station 6 on the line's pty (the test)

The requester talks to A's device and answers A's requests as a device
without ConfirmedPrivateTransfer would. A's route to network 2 goes through
B's BACnet/IP port, so it starts with the port's 1476-octet class and counts
as known; the first answer too long for the MS/TP line comes back from B as
Reject-Message-To-Network (message too long), which lowers the route's send
class for "max_routable_cache_time" (180 s, its least). After that a request
asking for 1476 octets starts the discovery: the read of
Max_APDU_Length_Accepted, the 12-, 480- and 1476-octet probes (B refuses the
last one with another Reject, which lowers the class again), and the route
settles at 480. What comes next depends on "apdu_retries": without re-sends
the probe times out and a second read confirms the route's class; with them
the re-send is too long for the class B taught A and never leaves A. A's side
of the link is captured with dumpcap and decoded by tshark."""

import signal
import subprocess
import time

from bip_peer import mac, npdu
from mstp_station import PtyStation, frame
from usbsim_line import Usbsim

ME, ROUTER_B = 6, 3
A_IP, B_IP = "10.77.1.1", "10.77.1.2"
A_MAC = mac(A_IP)
ID = bytes([0xC4, 0x02, 0x00, 0x03, 0xEF])  # device 1007, application-tagged
RP_MAX_ANY = bytes([0x0C, 0x0C, 0x02, 0x3F, 0xFF, 0xFF, 0x19, 0x3E])
RP_MAX_OURS = bytes([0x0C, 0x0C]) + ID[1:] + bytes([0x19, 0x3E])
# Max_APDU_Length_Accepted 1476.
MAX_ACK = bytes([0x0C]) + RP_MAX_OURS[1:] + bytes([0x3E, 0x22, 0x05, 0xC4, 0x3F])


def read(invoke, prop):
    """ReadProperty of A's device (wildcard instance), max APDU 1476."""
    return bytes([0x00, 0x05, invoke, 0x0C, 0x0C, 0x02, 0x3F, 0xFF, 0xFF, 0x19, prop])


def read_vendor_names(invoke, n):
    """ReadPropertyMultiple of A's Vendor_Name n times, max APDU 1476: about 39 octets of answer each."""
    return bytes([0x00, 0x05, invoke, 0x0E, 0x0C, 0x02, 0x3F, 0xFF, 0xFF, 0x1E]) + b"\x09\x79" * n + b"\x1F"


def parse(n):
    """(SNET, SADR, APDU or None for a network message) of an NPDU."""
    ctrl, i, snet, sadr = n[1], 2, None, b""
    if ctrl & 0x20:
        i += 3 + n[i + 2]
    if ctrl & 0x08:
        snet, sadr = n[i] << 8 | n[i + 1], n[i + 3:i + 3 + n[i + 2]]
        i += 3 + n[i + 2]
    if ctrl & 0x20:
        i += 1
    return snet, sadr, None if ctrl & 0x80 else n[i:]


def answer(station, src, data):
    """A's requests, answered by the requester: its Max_APDU_Length_Accepted, and
    Reject unrecognized-service for ConfirmedPrivateTransfer."""
    snet, sadr, apdu = parse(data)
    if snet != 1 or not apdu or apdu[0] != 0x00:
        return
    if apdu[3:] in (RP_MAX_ANY, RP_MAX_OURS):
        reply = bytes([0x30, apdu[2]]) + MAX_ACK
    elif apdu[3] == 0x12:
        reply = bytes([0x60, apdu[2], 0x09])
    else:
        return
    station.queue(frame(6, src, ME, npdu(reply, dnet=1, dadr=sadr)))


def requests_from_a(station, since):
    """Confirmed requests A sent to the requester after the index `since` of its data."""
    out = []
    for _, _, _, data in station.data[since:]:
        snet, _, apdu = parse(data)
        if snet == 1 and apdu and apdu[0] == 0x00:
            out.append(apdu)
    return out


def ask(station, apdu, timeout=6.0):
    """Sends a request to A's device; its answer (APDU), or None."""
    since = len(station.data)
    station.queue(frame(5, ROUTER_B, ME, npdu(apdu, dnet=1, dadr=A_MAC, expecting_reply=True)))
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        for _, _, _, data in station.data[since:]:
            snet, sadr, got = parse(data)
            if snet == 1 and sadr == A_MAC and got and got[0] != 0x00 and got[1] == apdu[2]:
                return got
        time.sleep(0.05)
    return None


def tshark_rows(pcap):
    """(source IP, network message type, reject reason, PDU type, confirmed service, APDU length)
    of every BACnet/IP packet between A and B, as tshark reads them; the APDU length
    counts on A's requests to network 2 (BVLL 4, NPCI with DNET 2/DADR 06 and hop count 7)."""
    out = subprocess.run(["tshark", "-r", str(pcap), "-Y", "bvlc", "-T", "fields", "-E", "occurrence=f",
                          "-e", "ip.src", "-e", "bacnet.mesgtyp", "-e", "bacnet.rejectreason",
                          "-e", "bacapp.type", "-e", "bacapp.confirmed_service", "-e", "udp.length"],
                         capture_output=True, text=True, check=True).stdout
    rows = []
    for line in out.splitlines():
        src, msg, reason, ptype, service, length = line.split("\t")
        rows.append((src, msg, reason, ptype, service, int(length) - 8 - 4 - 7))
    return rows


def run(lab, routerd, tmp_path, retries):
    """The whole run, with A's "apdu_retries" = retries."""
    a, b = lab.ns("a"), lab.ns("b")
    lab.veth(a, "a1", f"{A_IP}/24", b, "b1", f"{B_IP}/24")
    pcap = tmp_path / "a1.pcap"
    dumpcap = a.popen(["dumpcap", "-q", "-P", "-i", "a1", "-w", str(pcap)],
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    until = time.monotonic() + 10
    while (not pcap.exists() or pcap.stat().st_size < 24) and time.monotonic() < until:
        time.sleep(0.05)
    assert pcap.exists(), "dumpcap did not start"
    pty = tmp_path / "line.pty"
    sim = Usbsim(tmp_path, f"L baud=38400 max_master=7 pty={pty} station={ME}:external",
                 ["adapter A1 engine=mstp line=L"])
    station = PtyStation(str(pty), ME, next_station=ROUTER_B, on_data=answer)
    try:
        lab.enter(a)
        d_a = routerd(app={"apdu_timeout": 2000, "apdu_retries": retries,
                           "default_device": {"instance": 260001, "name": "router-a"}},
                      network={"port": [{"enable": True, "net_num": 1, "dl_type": "BIP", "resource_name": "a1"},
                                        {"enable": True, "net_num": 3, "dl_type": "DUMMY"}],
                               "max_routable_cache_time": 180},
                      resource={"a1": {"type": "ETH", "ifname": "a1"}})
        lab.enter(b)
        d_b = routerd(app={"default_device": {"instance": 260002, "name": "router-b"}},
                      network={"port": [
                          {"enable": True, "net_num": 1, "dl_type": "BIP", "resource_name": "b1"},
                          {"enable": True, "net_num": 2, "dl_type": "MSTP", "resource_name": "rs485",
                           "baudrate": 38400, "this_station": ROUTER_B, "max_master": 7}]},
                      resource={"b1": {"type": "ETH", "ifname": "b1"}, "rs485": {"type": "USB", "ifname": "0:0"}},
                      env=sim.env())
        d_b.wait_log("[INFO]route_add_direct_entry: bind direct net(2) on port(1)", timeout=20)
        station.start()
        # A learns the way to network 2 from the first request; the path counts as known.
        assert ask(station, read(1, 0x4D), timeout=15)[:3] == bytes([0x30, 1, 0x0C])
        # An answer of some 640 octets: B cannot put it on the MS/TP line and tells A so.
        assert ask(station, read_vendor_names(2, 16), timeout=4) is None
        lowered = time.monotonic()
        assert requests_from_a(station, 0) == []

        # Once the lowered class has stood unconfirmed for 180 s, a request asking for
        # 1476 octets starts the discovery.
        time.sleep(max(0.0, lowered + 182 - time.monotonic()))
        start = len(station.data)
        assert ask(station, read(3, 0x4D))[:3] == bytes([0x30, 3, 0x0C])
        # The read of any device's Max_APDU_Length_Accepted, the 12- and 480-octet probes
        # (answered; the 1476-octet one after them never reaches the line) and, without
        # re-sends, the read again, naming the device that answered.
        want = [RP_MAX_ANY, 12, 480] + ([RP_MAX_OURS] if retries == 0 else [])
        end = time.monotonic() + 15
        while len(requests_from_a(station, start)) < len(want) and time.monotonic() < end:
            time.sleep(0.1)
        time.sleep(3 + 2 * retries)
        probes = requests_from_a(station, start)
        assert [p[3:] if p[3] == 0x0C else len(p) for p in probes] == want
        assert all(p[3] == 0x12 for p in probes[1:3])
        # Each carries the code of the route's reply class when it was built: 206, then 480.
        assert [p[1] for p in probes] == [0x02, 0x02, 0x02, 0x03][:len(want)]

        # Settled: 5 s after the end a request asking for 1476 octets starts nothing more,
        # an answer of up to 480 octets crosses B, a longer one is refused by A itself.
        time.sleep(5)
        since = len(station.data)
        assert ask(station, read(4, 0x4D))[:3] == bytes([0x30, 4, 0x0C])
        fits = ask(station, read_vendor_names(5, 11))
        assert fits and fits[:3] == bytes([0x30, 5, 0x0E]) and 400 < len(fits) <= 480, fits and len(fits)
        assert ask(station, read_vendor_names(6, 16)) == bytes([0x71, 6, 0x04])
        assert [line for line in d_a.lines if "response too big" in line] == [
            "[WARN]rpm_read_one_property: response too big", "[WARN]handler_read_property_multiple: response too big"]
        # Device_Address_Binding of A's device: device 1007 at network 2, MAC 06.
        binding = ask(station, read(7, 0x1E))
        assert binding and ID + bytes([0x21, 0x02, 0x61, ME]) in binding, binding
        time.sleep(2)
        assert requests_from_a(station, since) == []
        assert station.bad == 0
        for d in (d_a, d_b):
            assert not [line for line in d.lines if "[ERROR]" in line], d.lines
        assert not [line for line in d_a.lines if "read max_apdu from" in line or "private transfer to" in line]
    finally:
        station.stop()
        sim.close()
    dumpcap.send_signal(signal.SIGINT)
    dumpcap.wait(10)

    rows = tshark_rows(pcap)
    requests = [i for i, r in enumerate(rows) if r[0] == A_IP and r[3] == "0"]
    rejects = [i for i, r in enumerate(rows) if r[0] == B_IP and r[1] == "0x03"]
    # tshark reads A's probes as ConfirmedPrivateTransfer (18) of the lengths above, after
    # the read (12) of Max_APDU_Length_Accepted (and before the second one).
    sent = [("12", 11), ("18", 12), ("18", 480), ("18", 1476)] + ([("12", 11)] if retries == 0 else [])
    assert [rows[i][4:] for i in requests] == sent, rows
    # B's Reject-Message-To-Network, reason 4 (message too long): for the long answer,
    # and for the 1476-octet probe.
    assert [rows[i][2] for i in rejects] == ["4", "4"], rows
    assert rejects[0] < requests[0] and requests[3] < rejects[1]
    assert retries or rejects[1] < requests[4]
