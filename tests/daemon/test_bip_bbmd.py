"""routerd as a BBMD on subnet 1 and a plain BACnet/IP node on subnet 2, with
foreign devices and peer BBMDs behind an IP router, all in private network
namespaces (root only): broadcast distribution, the FDT and BDT requests with
their exact Result codes."""

import itertools
import struct

import pytest

from bip_peer import (BCAST_1, BCAST_2, BROADCAST, DELETE_FDT, DISTRIBUTE, GLOBAL,
                      READ_BDT, READ_BDT_ACK, READ_FDT, READ_FDT_ACK, REGISTER, RESOURCES, ROUTER_1,
                      ROUTER_2, WRITE_BDT, Subnets, bdt_entry, bip_port, bvll, carries, entries,
                      fdt_entry, forwarded, function_of, mac, npdu, result_code, tagged_apdu)
from netns import lab  # noqa: F401  (fixture)

R1, R2 = (ROUTER_1, 47808), (ROUTER_2, 47808)
FDS = ["10.77.9.3", "10.77.9.4", "10.77.9.5"]
# Peers spread over the private IPv4 range: a signed comparison of addresses
# this far apart overflows, which would lose peers in the sorted BDT.
PEERS = [("10.77.9.10", 47808), ("100.64.0.1", 47808), ("172.16.0.1", 47808),
         ("192.168.0.1", 47808), ("198.18.0.1", 47808), ("10.77.9.11", 47809)]
EXTRA = ["10.77.9.20"]


def bdt_text(ip, port):
    return ip if port == 47808 else f"{ip}:{port}"


NETWORK = {"port": [
    bip_port(1, "n1", bbmd={"BDT": [bdt_text(*p) for p in PEERS], "router_broadcast": False,
                            "accept_fd_reg": True, "accept_bdt_push": True, "push_interval": 0}),
    bip_port(2, "n2"),
]}

_tags = itertools.count(1)


@pytest.fixture
def net(lab, routerd):
    net = Subnets(lab, remote=FDS + [p[0] for p in PEERS] + EXTRA)
    net.d = routerd(network=NETWORK, resource=RESOURCES)
    net.d.wait_log("[INFO]route_add_direct_entry: bind direct net(2) on port(1)")
    return net


def read_bdt(peer):
    return entries(peer.request(bvll(READ_BDT), R1, lambda d: function_of(d) == READ_BDT_ACK))


def up_to_barrier(peer):
    """What peer receives until port 0 answers its Read-BDT (sent from the same socket as all else)."""
    peer.send(bvll(READ_BDT), R1)
    return peer.until(lambda d: function_of(d) == READ_BDT_ACK)


def read_fdt(peer):
    ack = peer.request(bvll(READ_FDT), R1, lambda d: function_of(d) == READ_FDT_ACK)
    return {(ip, port): (ttl, left) for ip, port, ttl, left in map(fdt_entry, entries(ack))}


class Wire:
    """Every receiver of the lab, and the barriers that tell when routerd has sent
    all it will send for a message (see bip_peer)."""

    def __init__(self, net):
        self.a, self.b = net.station_1(), net.station_2()
        self.s1, self.s2 = net.subnet_1(), net.subnet_2()
        self.fds = [net.remote(ip) for ip in FDS[:2]]
        self.peers = [net.remote(ip, port) for ip, port in PEERS]
        self.all = [self.s1, self.s2, *self.fds, *self.peers]

    def barrier(self):
        # Foreign devices and peers: port 0 answers a Read-BDT from the socket that
        # forwards; these go first, as they queue behind anything sent to port 0.
        for p in self.fds + self.peers:
            up_to_barrier(p)
        # Subnet 1 hears port 0 relay a global broadcast from subnet 2, subnet 2
        # hears port 1 relay one from subnet 1.
        m1, m2 = tagged_apdu(next(_tags)), tagged_apdu(next(_tags))
        self.b.send(bvll(BROADCAST, npdu(m1, dnet=GLOBAL)), (BCAST_2, 47808))
        self.s1.until(carries(m1))
        self.a.send(bvll(BROADCAST, npdu(m2, dnet=GLOBAL)), (BCAST_1, 47808))
        self.s2.until(carries(m2))

    def copies(self, send, expected: dict) -> dict:
        """Sends one message (send(apdu)), waits for the copies expected, then for
        the barrier; asserts the counts and returns the message's APDU and what
        each receiver got of it."""
        apdu = tagged_apdu(next(_tags))
        start = {p: len(p.seen) for p in self.all}
        send(apdu)
        for p in self.all:
            if expected.get(p, 0):
                p.until(carries(apdu))
        self.barrier()
        got = {p: [d for d, _ in p.seen[start[p]:] if carries(apdu)(d)] for p in self.all}
        counts = {p.name: len(got[p]) for p in self.all}
        assert counts == {p.name: expected.get(p, 0) for p in self.all}
        return apdu, got


def test_each_broadcast_reaches_every_subnet_peer_and_foreign_device_once(net):
    w = Wire(net)
    for fd in w.fds:
        assert fd.result(bvll(REGISTER, struct.pack(">H", 60)), R1) == 0
    ones = dict.fromkeys(w.all, 1)
    a_mac, b_mac, fd_mac = w.a.mac, w.b.mac, w.fds[0].mac

    # A global broadcast on subnet 1: forwarded to every peer and foreign device
    # with its originator, relayed to subnet 2 once; nothing more on subnet 1.
    apdu, got = w.copies(lambda apdu: w.a.send(bvll(BROADCAST, npdu(apdu, dnet=GLOBAL)), (BCAST_1, 47808)), ones)
    assert got[w.fds[1]] == [forwarded("10.77.1.2", 47808, npdu(apdu, dnet=GLOBAL))]
    assert got[w.peers[5]] == got[w.fds[1]]
    assert got[w.s2] == [bvll(BROADCAST, npdu(apdu, dnet=GLOBAL, snet=1, sadr=a_mac, hop=254))]

    # Distribute-Broadcast-To-Network from a foreign device: to subnet 1, the
    # peers and the other foreign device, relayed to subnet 2; no Result back.
    start = len(w.fds[0].seen)
    apdu, got = w.copies(lambda apdu: w.fds[0].send(bvll(DISTRIBUTE, npdu(apdu, dnet=GLOBAL)), R1),
                         {**ones, w.fds[0]: 0})
    assert got[w.s1] == [forwarded(FDS[0], 47808, npdu(apdu, dnet=GLOBAL))]
    assert got[w.s2] == [bvll(BROADCAST, npdu(apdu, dnet=GLOBAL, snet=1, sadr=fd_mac, hop=254))]
    assert [d for d, _ in w.fds[0].seen[start:] if result_code(d) is not None] == []

    # A global broadcast from subnet 2: port 0 broadcasts it on subnet 1 and,
    # as a BBMD, forwards it with itself as originator.
    apdu, got = w.copies(lambda apdu: w.b.send(bvll(BROADCAST, npdu(apdu, dnet=GLOBAL)), (BCAST_2, 47808)), ones)
    relayed = npdu(apdu, dnet=GLOBAL, snet=2, sadr=b_mac, hop=254)
    assert got[w.s1] == [bvll(BROADCAST, relayed)]
    assert got[w.fds[0]] == [forwarded(ROUTER_1, 47808, relayed)]
    assert got[w.peers[1]] == got[w.fds[0]]

    # A Forwarded-NPDU from each peer: re-broadcast on subnet 1, to every foreign
    # device, relayed to subnet 2, never to another peer.
    for peer in w.peers:
        apdu, got = w.copies(lambda apdu: peer.send(forwarded("10.77.7.7", 47808, npdu(apdu, dnet=GLOBAL)), R1),
                             {**ones, **dict.fromkeys(w.peers, 0)})
        assert got[w.s1] == got[w.fds[0]] == [forwarded("10.77.7.7", 47808, npdu(apdu, dnet=GLOBAL))]

    # ... but not from a station that is not in the BDT.
    w.copies(lambda apdu: w.fds[0].send(forwarded("10.77.7.7", 47808, npdu(apdu, dnet=GLOBAL)), R1), {})
    net.d.wait_log(f"[WARN]bvlc_receive_forwarded_npdu: port(0) drop unicast from BBMD {FDS[0]}:47808 "
                   "not in local BDT")


def test_foreign_device_table(net):
    fd, fd2, fd3 = (net.remote(ip) for ip in FDS)
    reg = lambda ttl: bvll(REGISTER, struct.pack(">H", ttl))  # noqa: E731
    # The lifetime is the time-to-live plus 30 s, at most 65535.
    for peer, ttl in ((fd, 0), (fd2, 65506), (fd3, 65535)):
        assert peer.result(reg(ttl), R1) == 0
        net.d.wait_log(f"[INFO]bvlc_receive_register_foreign_device: port(0) new register from {peer.addr[0]}:47808")
    fdt = read_fdt(fd)
    assert {k: v[0] for k, v in fdt.items()} == {(FDS[0], 47808): 30, (FDS[1], 47808): 65535,
                                                 (FDS[2], 47808): 65535}
    assert 28 <= fdt[(FDS[0], 47808)][1] <= 30
    # A renewal replaces the lifetime and restarts the clock, without a new entry.
    assert fd.result(reg(100), R1) == 0
    ttl, left = read_fdt(fd)[(FDS[0], 47808)]
    assert ttl == 130 and left >= 128
    assert net.d.log_count("new register from 10.77.9.3:47808") == 1
    mib = net.d.request({"method": "get port mib", "port_id": 0, "clear": False})["result"]
    assert sorted((e["dst_fd"], e["time-to-live"]) for e in mib["FDT"]) == [
        ("10.77.9.3:47808", 130), ("10.77.9.4:47808", 65535), ("10.77.9.5:47808", 65535)]
    assert all(0 < e["seconds_remaining"] <= e["time-to-live"] for e in mib["FDT"])

    # Anyone may delete an entry; a second delete finds nothing.
    delete = bvll(DELETE_FDT, mac(FDS[1]))
    assert fd.result(delete, R1) == 0
    net.d.wait_log("[INFO]bvlc_receive_delete_fdt_entry: port(0) foreign device 10.77.9.4:47808 deleted by "
                   "10.77.9.3:47808")
    assert fd.result(delete, R1) == 0x0050
    net.d.wait_log("[WARN]bvlc_receive_delete_fdt_entry: port(0) from 10.77.9.3:47808 to delete non-existen "
                   "10.77.9.4:47808")
    assert set(read_fdt(fd)) == {(FDS[0], 47808), (FDS[2], 47808)}
    # The deleted device may no longer distribute broadcasts.
    assert fd2.result(bvll(DISTRIBUTE, npdu(tagged_apdu(1))), R1) == 0x0060
    net.d.wait_log("[WARN]bvlc_receive_distribute_bcast_to_network: port(0) from unregistered device "
                   "10.77.9.4:47808")

    # Requests of the wrong length get no answer: the next answer is the Read-BDT-Ack.
    for bad, line in ((bvll(REGISTER, b"\0\0\0\0"), "invalid data len(8)"),
                      (bvll(READ_FDT, b"\0"), "invalid data len(5)"),
                      (bvll(DELETE_FDT, mac(FDS[2]) + b"\0"), "invalid data len(11)")):
        fd.send(bad, R1)
        assert [result_code(d) for d in up_to_barrier(fd) if result_code(d) is not None] == []
        net.d.wait_log(f"port(0) from 10.77.9.3:47808 {line}")
    assert set(read_fdt(fd)) == {(FDS[0], 47808), (FDS[2], 47808)}


@pytest.mark.parametrize("function, body, code", [
    (REGISTER, struct.pack(">H", 60), 0x0030),
    (READ_FDT, b"", 0x0040),
    (DELETE_FDT, mac("10.77.2.2"), 0x0050),
    (READ_BDT, b"", 0x0020),
    (WRITE_BDT, bdt_entry(ROUTER_2), 0x0010),
    (DISTRIBUTE, npdu(tagged_apdu(2)), 0x0060),
])
def test_a_plain_node_refuses_bbmd_requests(net, function, body, code):
    station = net.station_2()
    assert station.result(bvll(function, body), R2) == code
    net.d.wait_log("port(1) unexpected Msg from 10.77.2.2:47808 for Non-BBMD")


def test_write_bdt_accepted_and_refused(net):
    writer = net.remote(PEERS[0][0])
    own = bdt_entry(ROUTER_1)
    peers = [bdt_entry(ip, port) for ip, port in PEERS]
    assert read_bdt(writer) == sorted(peers, key=lambda e: (e[5], e[4], e[:4])) + [own]

    refused = [
        ([bdt_entry("172.16.0.1")], "[WARN]bvlc_receive_write_bdt: port(0) no local entry in BDT"),
        ([own, own], "[WARN]bvlc_receive_write_bdt: port(0) duplicated local entry"),
        ([bdt_entry(ROUTER_1, mask="255.255.0.0")],
         "[WARN]bvlc_receive_write_bdt: port(0) unmatched netmask 255.255.0.0 for local BBMD"),
        ([own, bdt_entry("172.16.0.1", 1000)], "[WARN]check_bdt_entry: port(0) udp port(1000) should >= 1024"),
        ([own, bdt_entry("10.77.1.7", mask="255.255.255.0")],
         "[WARN]check_bdt_entry: port(0) BBMD(10.77.1.7/24:47808) conflict with local BBMD"),
        ([own, bdt_entry("172.16.0.1"), bdt_entry("172.16.0.1")],
         "[WARN]check_bdt_entry: port(0) BBMD(172.16.0.1:47808) conflict to previous BBMD(172.16.0.1:47808)"),
    ]
    before = read_bdt(writer)
    for table, line in refused:
        assert writer.result(bvll(WRITE_BDT, b"".join(table)), R1) == 0x0010, line
        net.d.wait_log(line)
        assert read_bdt(writer) == before
    # A body that is no table gets no answer at all.
    writer.send(bvll(WRITE_BDT, b"\0" * 5), R1)
    assert [result_code(d) for d in up_to_barrier(writer)] == [None]
    net.d.wait_log("[WARN]bvlc_receive_write_bdt: port(0) from 10.77.9.10:47808 invalid payload_len(5)")

    # Accepted: the peers are sorted and the table takes effect at once; the own
    # entry with the subnet mask turns on router_broadcast.
    new = [bdt_entry(EXTRA[0]), bdt_entry("172.16.0.1")]
    own24 = bdt_entry(ROUTER_1, mask="255.255.255.0")
    assert writer.result(bvll(WRITE_BDT, b"".join([new[1], own24, new[0]])), R1) == 0
    net.d.wait_log("[INFO]bvlc_receive_write_bdt: port(0) receive new BDT from 10.77.9.10:47808")
    assert read_bdt(writer) == new + [own24]

    a, s1 = net.station_1(), net.subnet_1()
    gone, kept, added = net.remote(PEERS[1][0]), net.remote("172.16.0.1"), net.remote(EXTRA[0])
    apdu = tagged_apdu(next(_tags))
    a.send(bvll(BROADCAST, npdu(apdu)), (BCAST_1, 47808))
    s1.until(carries(apdu))
    for p, n in ((gone, 0), (kept, 1), (added, 1)):
        assert sum(carries(apdu)(d) for d in up_to_barrier(p)) == n, p.name
    # The same table again is accepted, and changes nothing.
    assert writer.result(bvll(WRITE_BDT, b"".join([own24, *new])), R1) == 0
    assert net.d.log_count("receive new BDT from") == 1


def test_a_foreign_device_port_registers_and_goes_through_its_bbmd(lab, routerd):
    net = Subnets(lab, remote=["10.77.9.30"])
    bbmd = net.remote("10.77.9.30")
    s1, a = net.subnet_1(), net.station_1()
    d = routerd(network={"port": [bip_port(1, "n1"), bip_port(2, "n2", fd_client={
        "dst_bbmd": "10.77.9.30:47808", "ttl": 60, "register_interval": 30})]}, resource=RESOURCES)
    # The first registration goes out at once, from port 1's address.
    assert bbmd.expect(lambda m: function_of(m) == REGISTER) == bvll(REGISTER, struct.pack(">H", 60))
    assert bbmd.seen[-1][1] == R2
    d.wait_log("[INFO]route_add_direct_entry: bind direct net(2) on port(1)")

    # Broadcasts for network 2 leave as Distribute-Broadcast-To-Network to the BBMD.
    apdu = tagged_apdu(next(_tags))
    a.send(bvll(BROADCAST, npdu(apdu, dnet=GLOBAL)), (BCAST_1, 47808))
    assert bbmd.expect(carries(apdu)) == bvll(DISTRIBUTE, npdu(apdu, dnet=GLOBAL, snet=1, sadr=a.mac, hop=254))
    # What the BBMD forwards arrives from its originator on network 2.
    apdu = tagged_apdu(next(_tags))
    bbmd.send(forwarded("10.77.8.8", 47808, npdu(apdu, dnet=GLOBAL)), R2)
    assert s1.expect(carries(apdu)) == bvll(BROADCAST, npdu(apdu, dnet=GLOBAL, snet=2, sadr=mac("10.77.8.8"),
                                                           hop=254))
