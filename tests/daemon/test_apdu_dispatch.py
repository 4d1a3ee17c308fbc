"""APDUs for the router's own device reach the APDU layer through the network
layer's local delivery (BACnet/IP on the loopback interface, no root needed):
what the device cannot serve is refused on the wire with the Reject or Abort
the layer builds, a confirmed request that came unicast is not taken for a
broadcast, and malformed APDUs only leave their warning."""

from bip_peer import UNICAST, bvll, npdu


def answer(s, to, apdu: bytes) -> bytes:
    """Sends an APDU expecting a reply and returns the APDU of the first answer."""
    s.settimeout(5)
    s.sendto(bvll(UNICAST, npdu(apdu, expecting_reply=True)), to)
    data, _ = s.recvfrom(2048)
    assert data[:2] == b"\x81\x0a" and data[4:6] == b"\x01\x00", data.hex()
    return data[6:]


def test_unserved_requests_are_refused_on_the_wire(bip_lo):
    d, s, to = bip_lo
    # An unknown confirmed service: Reject unrecognized-service with the invoke id.
    assert answer(s, to, bytes([0x00, 0x05, 0x21, 40])) == bytes([0x60, 0x21, 0x09])
    d.wait_log("[WARN]apdu_handler: unsupported confirmed service: unknown(40)")
    # A segmented request: Abort segmentation-not-supported from the server.
    assert answer(s, to, bytes([0x08, 0x05, 0x22, 0x00, 0x04, 0x0C, 0x0C])) == bytes([0x71, 0x22, 0x04])
    # SegmentACKs: the server bit the opposite of theirs.
    assert answer(s, to, bytes([0x40, 0x23, 0x00, 0x04])) == bytes([0x71, 0x23, 0x04])
    assert answer(s, to, bytes([0x41, 0x24, 0x00, 0x04])) == bytes([0x70, 0x24, 0x04])


def test_malformed_apdus_leave_a_warning_only(bip_lo):
    d, s, to = bip_lo
    start = len(d.lines)
    for apdu in (b"\x00\x05\x01", b"\x10", b"\x90\x00", b"\x40\x21\x00"):
        s.sendto(bvll(UNICAST, npdu(apdu)), to)
    for line in ("[WARN]apdu_handler: decode confirmed_service_request failed(-1)",
                 "[WARN]apdu_handler: invalid unconfirmed request pdu len(1)",
                 "[WARN]apdu_handler: unknown apdu type(9)",
                 "[WARN]apdu_handler: decode segment_ack failed(-1)"):
        d.wait_log(line, start=start)
    # Nothing was answered: the next answer is the one to this request.
    assert answer(s, to, bytes([0x00, 0x05, 0x30, 41])) == bytes([0x60, 0x30, 0x09])
    assert d.request({"method": "echo"}) == {"method": "echo"}
    assert not [line for line in d.lines[start:] if "[ERROR]" in line]
