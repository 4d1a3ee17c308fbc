"""routerd routing between two TCP datalink ports on loopback: a routed
exchange, network-layer exchanges, the start-up messages, and a search that
ends in a Reject."""

import time

import pytest

from btcp_peer import BROADCAST, Peer, btcp_port, is_msg
from ports import free_port

H = bytes.fromhex


@pytest.fixture
def router(routerd):
    """A router with net 1 on one BTCP port and net 2 on the other, a station
    on each (MAC 5 on net 1, MAC 6 on net 2)."""
    p1, p2 = free_port(), free_port()
    d = routerd(network={"port": [btcp_port(p1, 1), btcp_port(p2, 2)]})
    a, b = Peer(p1, 5), Peer(p2, 6)
    a.settle()  # the router knows both stations
    b.settle()
    yield d, a, b
    a.close()
    b.close()


def test_routed_exchange_between_networks(router):
    d, a, b = router
    mark = b.mark()
    # Station 5 on net 1 asks station 6 on net 2 (confirmed ReadProperty).
    a.send(1, H("01 24 00 02 01 06 ff 00 05 01 0c 0c 02 00 00 01 19 4d"))
    dst, src, npdu = b.wait_for(lambda n: n[:6] == H("01 0c 00 01 01 05"), start=mark)
    assert (dst, src) == (6, 1)
    assert npdu == H("01 0c 00 01 01 05 00 05 01 0c 0c 02 00 00 01 19 4d")
    # The answer travels back to the station on net 1.
    mark = a.mark()
    b.send(1, H("01 20 00 01 01 05 ff 30 01 0c 0c 02 00 00 01 19 55 3e 44 00 00 00 00 3f"))
    dst, src, npdu = a.wait_for(lambda n: n[:6] == H("01 08 00 02 01 06"), start=mark)
    assert (dst, src) == (5, 1)
    assert npdu == H("01 08 00 02 01 06 30 01 0c 0c 02 00 00 01 19 55 3e 44 00 00 00 00 3f")
    assert d.request({"method": "echo"}) == {"method": "echo"}


def test_network_layer_exchanges(router):
    d, a, b = router
    # Who-Is-Router-To-Network for net 2: I-Am-Router-To-Network broadcast on net 1.
    mark = a.mark()
    a.send(BROADCAST, H("01 80 00 00 02"))
    dst, _, npdu = a.wait_for(lambda n: n == H("0180010002"), start=mark)
    assert dst == BROADCAST
    # Initialize-Routing-Table query: the Ack lists both ports.
    mark = a.mark()
    a.send(1, H("01800600"))
    dst, _, npdu = a.wait_for(is_msg(0x07), start=mark)
    assert dst == 5
    assert npdu == H("01 80 07 02 00 01 01 00 00 02 02 00")
    # What-Is-Network-Number: Network-Number-Is, configured.
    mark = a.mark()
    a.send(BROADCAST, H("018012"))
    _, _, npdu = a.wait_for(is_msg(0x13), start=mark)
    assert npdu == H("018013000101")
    # Another router on net 2 announces net 9; a unicast for it is relayed there.
    b.send(BROADCAST, H("0180010009"))
    a.wait_for(lambda n: n == H("0180010009"))  # passed on to net 1
    mark = b.mark()
    a.send(1, H("01 20 00 09 01 07 ff 10 08"))
    dst, _, npdu = b.wait_for(lambda n: n[1] & 0x20 and n[-2:] == H("1008"), start=mark)
    assert dst == 6
    assert npdu == H("01 28 00 09 01 07 00 01 01 05 fe 10 08")
    # An unknown message type sent to the router: Reject reason 3.
    mark = a.mark()
    a.send(1, H("01 80 80 05 a1 00"))
    _, _, npdu = a.wait_for(is_msg(0x03), start=mark)
    assert npdu == H("018003030000")


def test_unanswered_search_ends_in_reject(router):
    d, a, b = router
    mark_a, mark_b = a.mark(), b.mark()
    t0 = time.monotonic()
    a.send(1, H("01 20 00 63 01 07 ff 10 08"))
    # The router asks for net 99 on net 2 ...
    b.wait_for(lambda n: n == H("0180000063"), start=mark_b)
    # ... and rejects the waiting NPDU when nobody answers (4 to 5 s).
    dst, _, npdu = a.wait_for(lambda n: n == H("018003010063"), timeout=8, start=mark_a)
    assert dst == 5
    assert 3.5 <= time.monotonic() - t0 <= 6.5


def test_startup_messages(routerd):
    p1, p2 = free_port(), free_port()
    d = routerd(network={"port": [btcp_port(p1, 1), btcp_port(p2, 2)]}, ready=False)
    # Connected as soon as the ports listen, before the first route timer (0.5 s).
    a, b = Peer(p1, 5), Peer(p2, 6)
    try:
        # Network-Number-Is of each port's own network, flagged configured ...
        a.wait_for(lambda n: n == H("018013000101"), timeout=5)
        b.wait_for(lambda n: n == H("018013000201"), timeout=5)
        # ... Who-Is-Router-To-Network without a network on every port ...
        a.wait_for(lambda n: n == H("018000"), timeout=5)
        b.wait_for(lambda n: n == H("018000"), timeout=5)
        # ... and each port announces the other port's network.
        a.wait_for(lambda n: n == H("0180010002"), timeout=5)
        b.wait_for(lambda n: n == H("0180010001"), timeout=5)
        d.wait_ready()
        # The announcement is not repeated within its first 60 s.
        time.sleep(3)
        assert len(a.received(lambda n: n == H("0180010002"))) == 1
    finally:
        a.close()
        b.close()
