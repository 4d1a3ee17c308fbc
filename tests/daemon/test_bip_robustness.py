"""Malformed datagrams at a BACnet/IP port of routerd on the loopback interface
(no root needed): each is dropped with its warning, nothing crashes, the
largest valid ones are still delivered and the daemon keeps answering."""

import re
import socket
import time

import pytest

from bip_peer import (BROADCAST, READ_BDT_ACK, READ_FDT_ACK, RESULT, UNICAST, bvll,
                      forwarded, npdu)


@pytest.fixture
def port(bip_lo):
    return bip_lo


def unicast_of(size: int) -> bytes:
    """An Original-Unicast-NPDU of `size` bytes in all, its length field right."""
    return bvll(UNICAST, npdu(b"\x10\x08" + b"\0" * (size - 8)))


def forwarded_of(size: int) -> bytes:
    return forwarded("127.0.0.9", 47808, npdu(b"\x10\x08" + b"\0" * (size - 14)))


W = "[WARN]bip_handle_datagram: port(0) from {peer} "
CASES = [
    (b"", W + "invalid mpdu_len(-4)"),
    (b"\x81", W + "invalid mpdu_len(-3)"),
    (b"\x81\x0a\x00", W + "invalid mpdu_len(-1)"),
    (unicast_of(1502), W + "invalid mpdu_len(1498)"),
    (unicast_of(1509), W + "invalid mpdu_len(1505)"),        # beyond the receive buffer
    (b"\x81\x0a" + b"\0" * 65505, W + "invalid mpdu_len(65503)"),  # the largest UDP datagram
    (forwarded_of(1508), W + "invalid forwarded mpdu_len(1498)"),
    (forwarded_of(1509), W + "invalid forwarded mpdu_len(1499)"),
    (b"\x81\x04\x00\x09" + b"\0" * 5, W + "invalid forwarded mpdu_len(-1)"),
    (b"\x82\x0a\x00\x06\x01\x00", W + "unknown BVLC Type(0x82)"),
    (bvll(UNICAST, npdu(b"\x10\x08"), length=10), W + "the bvlc length(10) is not equal to rx_bytes(8)"),
    (bvll(UNICAST, npdu(b"\x10\x08"), length=4), W + "the bvlc length(4) is not equal to rx_bytes(8)"),
    (bvll(UNICAST, npdu(b"\x10\x08"), length=0xFFFF), W + "the bvlc length(65535) is not equal to rx_bytes(8)"),
    (bvll(0x0C, b"\x01\x00"), W + "Unknown BVLC Function(12)"),
    (bvll(0xFF), W + "Unknown BVLC Function(255)"),
    (bvll(RESULT, b"\0\0\0\0"), "[WARN]bvlc_receive_bvlc_result: port(0) from {peer} result data_len(8) != 6"),
    (bvll(RESULT, b"\x00\x99"), "[WARN]bvlc_receive_bvlc_result: port(0) from {peer} unknown BVLC-Result Code(0x99)"),
    (bvll(READ_BDT_ACK), "[WARN]bvlc_receive_read_bdt_ack: port(0) from {peer} invalid payload_len(0)"),
    (bvll(READ_BDT_ACK, b"\0" * 7), "[WARN]bvlc_receive_read_bdt_ack: port(0) from {peer} invalid payload_len(7)"),
    (bvll(READ_FDT_ACK, b"\0" * 5), "[WARN]bvlc_receive_read_fdt_ack: port(0) from {peer} invalid payload len(5)"),
    (bvll(BROADCAST, npdu(b"\x10\x08")),
     "[WARN]bip_handle_datagram: port(0) drop original broadcast npdu from {peer} send to unicast address"),
    (bvll(UNICAST, b"\x02\x00\x10\x08"),
     "[WARN]network_receive_pdu: port(0) npdu from MAC({peer}) decode pci failed"),
]


def test_malformed_datagrams_are_dropped_with_their_warning(port):
    d, s, to = port
    peer = "%s:%d" % s.getsockname()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
    start = len(d.lines)
    for data, _ in CASES:
        s.sendto(data, to)
    at = start
    for _, line in CASES:
        # the lines come in the order the datagrams were sent
        text = line.format(peer=peer)
        found = d.wait_log(text, start=at)
        at = d.lines.index(found, at) + 1
    # The own address as originator of a Forwarded-NPDU is refused too.
    s.sendto(forwarded(*to, npdu(b"\x10\x08")), to)
    d.wait_log(f"[WARN]bvlc_receive_forwarded_npdu: port(0) from {peer} invalid original ip:port same as myself")

    # The largest valid ones are delivered (the warning after them tells they were
    # handled); of the rest only the undecodable NPDU above reached the network layer.
    s.sendto(unicast_of(1501), to)
    s.sendto(forwarded_of(1507), to)
    s.sendto(bvll(0x0D), to)
    d.wait_log(W.format(peer=peer) + "Unknown BVLC Function(13)")
    assert d.request({"method": "echo"}) == {"method": "echo"}
    mib = d.request({"method": "get port mib", "port_id": 0, "clear": False})["result"]
    assert (mib["rx_all"], mib["rx_ok"]) == (3, 3)
    assert not [line for line in d.lines[start:] if "[ERROR]" in line]


def _rx_queue(udp_port: int) -> int:
    """Bytes waiting in the receive queues of the sockets on 127.0.0.1:udp_port."""
    local = "0100007F:%04X" % udp_port
    with open("/proc/net/udp") as f:
        return sum(int(line.split()[4].split(":")[1], 16) for line in f.readlines()[1:]
                   if line.split()[1] == local)


def test_a_flood_of_bad_datagrams_writes_a_bounded_number_of_lines(port):
    d, s, to = port
    bad, total = b"\x82\x0a\x00\x06\x01\x00", 10000
    line = "unknown BVLC Type(0x82)"
    started = time.monotonic()
    for i in range(total):
        s.sendto(bad, to)
        if i % 200 == 199:  # never more than the socket holds: the daemon sees every one
            while _rx_queue(to[1]) > 64 * 1024:
                time.sleep(0.001)
    d.wait_log(line)
    while _rx_queue(to[1]):
        time.sleep(0.01)
    seconds = time.monotonic() - started
    time.sleep(1.1)  # the site's window ends; its next line brings the count
    mark = len(d.lines)
    s.sendto(bad, to)
    held = re.compile(r'^\[WARN\]bip_handle_datagram: held back (\d+) more lines like '
                      r'"port\(%u\) from %s:%u unknown BVLC Type\(0x%2x\)"$')
    # The last datagram's own line follows the count of the window before it; a
    # flood slower than one window has held lines of its own before that.
    d.wait_log(line, start=mark)
    d.wait_log(held)
    out = d.lines
    printed = sum(line in t for t in out)
    counted = sum(int(m.group(1)) for m in map(held.match, out) if m)
    # At most 10 lines a second, and every datagram accounted for.
    assert printed <= 10 * (int(seconds) + 3), (printed, seconds)
    assert printed + counted == total + 1, (printed, counted)
    assert d.request({"method": "echo"}) == {"method": "echo"}
