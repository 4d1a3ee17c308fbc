"""Maximum-APDU discovery across two chained routerds, in network namespaces,
for the daemon tests test_findmax_chain*.py.

    routerd A (device; BACnet/IP net 1, DUMMY net 3)
      | veth a1 10.77.1.1 -- b1 10.77.1.2, net 1
    routerd B (BACnet/IP net 1, MS/TP net 2 and MS/TP net 4: 501-octet NPDUs)
      | simulated MS/TP lines L (net 2) and M (net 4)
    requesters: MS/TP station 6 on each line's pty (the test)

Each requester talks to A's device and answers A's requests as a device
without ConfirmedPrivateTransfer would. A's routes to networks 2 and 4 go
through B's BACnet/IP port, so each starts with the port's 1476-octet class
and counts as known; the first answer too long for an MS/TP line comes back
from B as Reject-Message-To-Network (message too long), which lowers the
route's send class for "max_routable_cache_time" (180 s, its least). After
that a request asking for 1476 octets starts the discovery: the read of
Max_APDU_Length_Accepted, the 12-, 480- and 1476-octet probes (B refuses the
last one with another Reject, which lowers the class again), and the route
settles at 480. The requester on network 4 starts no discovery within 5 s of
the end of the first one, and its own after that. What comes next depends on
"apdu_retries": without re-sends the probe times out and a second read
confirms the route's class; with them the re-send is too long for the class
B taught A and never leaves A. A's side of the link is captured with dumpcap
and decoded by tshark."""

import signal
import subprocess
import time

from bip_peer import mac, npdu
from mstp_station import PtyStation, frame
from usbsim_line import Usbsim

ME, ROUTER_B = 6, 3
A_IP, B_IP = "10.77.1.1", "10.77.1.2"
A_MAC = mac(A_IP)
RP_MAX_ANY = bytes([0x0C, 0x0C, 0x02, 0x3F, 0xFF, 0xFF, 0x19, 0x3E])


def device(instance):
    """A Device object identifier, application-tagged."""
    return b"\xC4" + (8 << 22 | instance).to_bytes(4, "big")


def read_max_apdu(instance):
    """What follows the header of a ReadProperty of Max_APDU_Length_Accepted of one device."""
    return b"\x0C\x0C" + device(instance)[1:] + b"\x19\x3E"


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


def answer_as(instance):
    """A's requests, answered by the requester, device `instance`: its
    Max_APDU_Length_Accepted (1476), and Reject unrecognized-service for
    ConfirmedPrivateTransfer."""
    def answer(station, src, data):
        snet, sadr, apdu = parse(data)
        if snet != 1 or not apdu or apdu[0] != 0x00:
            return
        if apdu[3:] in (RP_MAX_ANY, read_max_apdu(instance)):
            reply = bytes([0x30, apdu[2]]) + read_max_apdu(instance) + b"\x3E\x22\x05\xC4\x3F"
        elif apdu[3] == 0x12:
            reply = bytes([0x60, apdu[2], 0x09])
        else:
            return
        station.queue(frame(6, src, ME, npdu(reply, dnet=1, dadr=sadr)))
    return answer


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
    """(source IP, network message type, reject reason, PDU type, confirmed service, APDU
    length, DNET) of every BACnet/IP packet between A and B, as tshark reads them; the APDU
    length counts on A's requests to networks 2 and 4 (BVLL 4, NPCI with DNET, a 1-octet
    DADR and the hop count 7)."""
    out = subprocess.run(["tshark", "-r", str(pcap), "-Y", "bvlc", "-T", "fields", "-E", "occurrence=f",
                          "-e", "ip.src", "-e", "bacnet.mesgtyp", "-e", "bacnet.rejectreason",
                          "-e", "bacapp.type", "-e", "bacapp.confirmed_service", "-e", "udp.length",
                          "-e", "bacnet.dnet"],
                         capture_output=True, text=True, check=True).stdout
    rows = []
    for line in out.splitlines():
        src, msg, reason, ptype, service, length, dnet = line.split("\t")
        rows.append((src, msg, reason, ptype, service, int(length) - 8 - 4 - 7, dnet))
    return rows


def discovery(station, start, retries, instance):
    """The requests of one discovery that reach the requester (see run); the time the
    last of them arrived."""
    # The read of any device's Max_APDU_Length_Accepted, the 12- and 480-octet probes
    # (answered; the 1476-octet one after them never reaches the line) and, without
    # re-sends, the read again, naming the device that answered.
    want = [RP_MAX_ANY, 12, 480] + ([read_max_apdu(instance)] if retries == 0 else [])
    end = time.monotonic() + 15
    while len(requests_from_a(station, start)) < len(want) and time.monotonic() < end:
        time.sleep(0.05)
    last = time.monotonic()
    probes = requests_from_a(station, start)
    assert [p[3:] if p[3] == 0x0C else len(p) for p in probes] == want
    assert all(p[3] == 0x12 for p in probes[1:3])
    # Each carries the code of the route's reply class when it was built: 206, then 480.
    assert [p[1] for p in probes] == [0x02, 0x02, 0x02, 0x03][:len(want)]
    return last


def run(lab, routerd, tmp_path, retries):
    """The whole run, with A's "apdu_retries" = retries."""
    a, b = lab.ns("a"), lab.ns("b")
    lab.veth(a, "a1", f"{A_IP}/24", b, "b1", f"{B_IP}/24")
    pcap = tmp_path / "a1.pcap"
    dumpcap_err = tmp_path / "dumpcap.err"
    with open(dumpcap_err, "w") as err:
        dumpcap = a.popen(["dumpcap", "-q", "-P", "-i", "a1", "-w", str(pcap)], stdout=subprocess.DEVNULL, stderr=err)
    until = time.monotonic() + 10
    while (not pcap.exists() or pcap.stat().st_size < 24) and time.monotonic() < until:
        time.sleep(0.05)
    assert pcap.exists(), "dumpcap did not start"
    ptys = [tmp_path / "l.pty", tmp_path / "m.pty"]
    sim = Usbsim(tmp_path, [f"{n} baud=38400 max_master=7 pty={p} station={ME}:external" for n, p in zip("LM", ptys)],
                 ["adapter A1 engine=mstp line=L", "adapter A2 engine=mstp line=M"])
    # Device 1007 on network 2, device 1008 on network 4.
    one, two = (PtyStation(str(p), ME, next_station=ROUTER_B, on_data=answer_as(i)) for p, i in zip(ptys, (1007, 1008)))
    try:
        lab.enter(a)
        d_a = routerd(app={"apdu_timeout": 2000, "apdu_retries": retries,
                           "default_device": {"instance": 260001, "name": "router-a"}},
                      network={"port": [{"enable": True, "net_num": 1, "dl_type": "BIP", "resource_name": "a1"},
                                        {"enable": True, "net_num": 3, "dl_type": "DUMMY"}],
                               "max_routable_cache_time": 180},
                      resource={"a1": {"type": "ETH", "ifname": "a1"}})
        lab.enter(b)
        mstp = {"dl_type": "MSTP", "baudrate": 38400, "this_station": ROUTER_B, "max_master": 7}
        d_b = routerd(app={"default_device": {"instance": 260002, "name": "router-b"}},
                      network={"port": [
                          {"enable": True, "net_num": 1, "dl_type": "BIP", "resource_name": "b1"},
                          {"enable": True, "net_num": 2, "resource_name": "rs485", **mstp},
                          {"enable": True, "net_num": 4, "resource_name": "rs485b", **mstp}]},
                      resource={"b1": {"type": "ETH", "ifname": "b1"}, "rs485": {"type": "USB", "ifname": "0:0"},
                                "rs485b": {"type": "USB", "ifname": "1:0"}},
                      env=sim.env())
        d_b.wait_log("[INFO]route_add_direct_entry: bind direct net(4) on port(2)", timeout=20)
        one.start()
        two.start()
        for s in (one, two):
            # A learns the way to the requester's network from its first request; the
            # path counts as known.
            assert ask(s, read(1, 0x4D), timeout=15)[:3] == bytes([0x30, 1, 0x0C])
            # An answer of some 640 octets: B cannot put it on the MS/TP line and tells A so.
            assert ask(s, read_vendor_names(2, 16), timeout=4) is None
        lowered = time.monotonic()
        assert requests_from_a(one, 0) == requests_from_a(two, 0) == []

        # Once the lowered class has stood unconfirmed for 180 s, a request asking for
        # 1476 octets starts the discovery.
        time.sleep(max(0.0, lowered + 182 - time.monotonic()))
        start = len(one.data)
        assert ask(one, read(3, 0x4D))[:3] == bytes([0x30, 3, 0x0C])
        last = discovery(one, start, retries, 1007)
        # It ends at the last answer (without re-sends) or at the re-send 2 s after the
        # 1476-octet probe: within 5 s of that the other path starts nothing, after it
        # it does (so the first discovery did call back).
        time.sleep(max(0.0, last + (1.5 if retries == 0 else 3.5) - time.monotonic()))
        start = len(two.data)
        assert ask(two, read(3, 0x4D))[:3] == bytes([0x30, 3, 0x0C])
        time.sleep(max(0.0, last + 10 - time.monotonic()))
        assert requests_from_a(two, start) == []
        assert ask(two, read(4, 0x4D))[:3] == bytes([0x30, 4, 0x0C])
        discovery(two, start, retries, 1008)
        time.sleep(3 + 2 * retries)
        assert len(requests_from_a(one, 0)) == len(requests_from_a(two, 0)) == 4 - (retries > 0)

        # Settled: a request asking for 1476 octets starts nothing more, an answer of up
        # to 480 octets crosses B, a longer one is refused by A itself.
        since = [len(s.data) for s in (one, two)]
        assert ask(two, read(5, 0x4D))[:3] == bytes([0x30, 5, 0x0C])
        assert ask(one, read(4, 0x4D))[:3] == bytes([0x30, 4, 0x0C])
        fits = ask(one, read_vendor_names(5, 11))
        assert fits and fits[:3] == bytes([0x30, 5, 0x0E]) and 400 < len(fits) <= 480, fits and len(fits)
        assert ask(one, read_vendor_names(6, 16)) == bytes([0x71, 6, 0x04])
        assert [line for line in d_a.lines if "response too big" in line] == [
            "[WARN]rpm_read_one_property: response too big", "[WARN]handler_read_property_multiple: response too big"]
        # Device_Address_Binding of A's device: device 1007 at 2:06, 1008 at 4:06.
        binding = ask(one, read(7, 0x1E))
        assert binding and device(1007) + bytes([0x21, 0x02, 0x61, ME]) in binding, binding
        assert device(1008) + bytes([0x21, 0x04, 0x61, ME]) in binding, binding
        time.sleep(2)
        assert [requests_from_a(s, n) for s, n in zip((one, two), since)] == [[], []]
        assert one.bad == two.bad == 0
        for d in (d_a, d_b):
            assert not [line for line in d.lines if "[ERROR]" in line], d.lines
        assert not [line for line in d_a.lines if "read max_apdu from" in line or "private transfer to" in line]
    finally:
        one.stop()
        two.stop()
        sim.close()
    # A capture that ended early (killed from outside) would read as packets A never sent.
    assert dumpcap.poll() is None, f"dumpcap ended early ({dumpcap.returncode}): {dumpcap_err.read_text()}"
    dumpcap.send_signal(signal.SIGINT)
    assert dumpcap.wait(10) == 0, dumpcap_err.read_text()

    rows = tshark_rows(pcap)
    rejects = [i for i, r in enumerate(rows) if r[0] == B_IP and r[1] == "0x03"]
    # B's Reject-Message-To-Network, reason 4 (message too long): for each long answer,
    # and for each 1476-octet probe.
    assert [rows[i][2] for i in rejects] == ["4"] * 4, rows
    for net in ("2", "4"):
        requests = [i for i, r in enumerate(rows) if r[0] == A_IP and r[3] == "0" and r[6] == net]
        # tshark reads A's probes as ConfirmedPrivateTransfer (18) of the lengths above, after
        # the read (12) of Max_APDU_Length_Accepted (and before the second one).
        sent = [("12", 11), ("18", 12), ("18", 480), ("18", 1476)] + ([("12", 11)] if retries == 0 else [])
        assert [rows[i][4:6] for i in requests] == sent, rows
        # The next thing A hears from B after the 1476-octet probe is the Reject.
        after = [i for i, r in enumerate(rows) if i > requests[3] and r[0] == B_IP]
        assert after and after[0] in rejects, rows
