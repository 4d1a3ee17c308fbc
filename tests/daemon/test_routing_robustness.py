"""Thousands of random and mutated NPDUs into both TCP datalink ports of a
router: routerd keeps answering, and (in the sanitizer build) prints no
sanitizer report; the harness fails the test when it does."""

import random

from btcp_peer import BROADCAST, Peer, btcp_port
from ports import free_port

H = bytes.fromhex

# Well-formed NPDUs of every kind the router handles, as seeds for mutation.
TEMPLATES = [H(t) for t in (
    "01 20 00 02 01 06 ff 10 08",                      # relay to a direct network
    "01 24 00 63 01 07 ff 00 05 01 0c 0c 02 00 00 01 19 4d",  # to an unknown network: a search
    "01 28 00 01 01 05 00 09 01 07 fe 10 08",          # from afar, with SNET
    "01 20 ff ff 00 ff 10 08",                         # global broadcast
    "01 00 10 08",                                     # local APDU
    "01 80 00 00 09", "01 80 00",                      # Who-Is-Router-To-Network
    "01 80 01 00 09 00 0a 00 0b",                      # I-Am-Router-To-Network
    "01 80 03 01 00 09", "01 a0 00 01 01 05 ff 03 02 00 09",  # Reject, also on its way back
    "01 80 04", "01 80 04 00 09", "01 80 05 00 09",    # Router-Busy / -Available
    "01 80 06 00", "01 80 06 02 00 07 01 00 00 08 02 01 aa",  # Initialize-Routing-Table
    "01 80 07 01 00 09 01 00",                         # its Ack
    "01 80 12", "01 80 13 00 05 01",                   # What-Is / Network-Number-Is
    "01 a0 00 02 01 06 ff 02 00 09",                   # I-Could-Be-Router, relayed
    "01 80 80 05 a1 00", "01 88 00 09 01 07 20",       # unknown types
)]


def mutate(rng: random.Random, npdu: bytes) -> bytes:
    b = bytearray(npdu)
    for _ in range(rng.randint(1, 4)):
        op = rng.randrange(5)
        if op == 0 and b:
            b[rng.randrange(len(b))] = rng.randrange(256)
        elif op == 1 and b:
            del b[rng.randrange(len(b)):]
        elif op == 2:
            b += bytes(rng.randrange(256) for _ in range(rng.randint(1, 40)))
        elif op == 3 and b:
            b[rng.randrange(len(b))] ^= 1 << rng.randrange(8)
        else:
            b[2:2] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
    return bytes(b[:1497])


def test_random_and_mutated_npdus(routerd):
    p1, p2 = free_port(), free_port()
    d = routerd(network={"port": [btcp_port(p1, 1), btcp_port(p2, 2)]})
    a, b = Peer(p1, 5), Peer(p2, 6)
    rng = random.Random(20240601)
    try:
        for i in range(6000):
            r = rng.random()
            if r < 0.7:
                npdu = mutate(rng, rng.choice(TEMPLATES))
            elif r < 0.9:
                npdu = bytes(rng.randrange(256) for _ in range(rng.randint(0, 64)))
            else:
                npdu = bytes([1, rng.randrange(256)]) + bytes(rng.randrange(256) for _ in range(rng.randint(0, 1400)))
            peer = a if rng.random() < 0.6 else b
            peer.send(1 if rng.random() < 0.5 else BROADCAST, npdu)
            if i % 500 == 499:
                a.settle()
                b.settle()
                assert d.request({"method": "echo"}) == {"method": "echo"}
        assert d.request({"method": "echo"}) == {"method": "echo"}
        with d.connect() as c:
            assert c.request_json_text({"method": "read route table"}).startswith("[")
        assert not a.closed and not b.closed
    finally:
        a.close()
        b.close()
