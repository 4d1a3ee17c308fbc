"""Random and mutated NPDUs into a TCP datalink port of the real routerd.

routerd routes between two "BTCP" server ports (networks 1 and 2, station 1);
the test is station 2 on both. Into the ports go thousands of NPDUs drawn from
a fixed seed: well-formed ones of every shape (APDUs and network-layer
messages, with and without DNET and SNET), the same with bits flipped, cut
short, with lying DLEN/SLEN/count octets, with junk appended, and plain random
octets. Throughout, "echo" answers; at the end NPDUs for networks 1 and 2
still come out of the other port (once the ports' networks are bound again: an
Initialize-Routing-Table may renumber them), and frames that lie at the
framing level close only their own connection. The fixture fails the test on
any sanitizer report.
"""

import random
import socket
import struct

from btcp_peer import BROADCAST, Peer, btcp_port
from ports import free_port

SEED = 20240611
COUNT = 10000
ECHO_EVERY = 500
ROUTER_MAC, OUR_MAC = 1, 2
NET_A, NET_B = 1, 2
MAX_NPDU = 1497
ROUTING_TABLE_ACK = bytes([1, 0x80, 0x07])


# ---- NPDUs ------------------------------------------------------------------------------

def npdu(control: int = 0, dnet=None, dadr=b"", snet=None, sadr=b"", hop=255,
         msg=None, vendor=0, body=b"") -> bytes:
    """An NPDU with the fields given (control's bits 3, 5 and 7 follow them)."""
    control &= 0x57
    out = b""
    if dnet is not None:
        control |= 0x20
        out += struct.pack(">HB", dnet, len(dadr)) + dadr
    if snet is not None:
        control |= 0x08
        out += struct.pack(">HB", snet, len(sadr)) + sadr
    if dnet is not None:
        out += bytes([hop])
    if msg is not None:
        control |= 0x80
        out += bytes([msg])
        if msg >= 0x80:
            out += struct.pack(">H", vendor)
    return bytes([1, control]) + out + body


def _rand_bytes(rng: random.Random, n: int) -> bytes:
    return bytes(rng.getrandbits(8) for _ in range(n))


def _net(rng: random.Random) -> int:
    return rng.choice([NET_A, NET_B, 3, 7, 1000, 65534, rng.randrange(1, 65535)])


def _message_body(rng: random.Random, msg: int) -> bytes:
    nets = lambda n: b"".join(struct.pack(">H", _net(rng)) for _ in range(n))  # noqa: E731
    if msg == 0x00:
        return rng.choice([b"", nets(1)])
    if msg in (0x01, 0x04, 0x05):
        return nets(rng.randrange(0, 6))
    if msg == 0x02:
        return nets(1) + bytes([rng.getrandbits(8)])
    if msg == 0x03:
        return bytes([rng.randrange(0, 12)]) + nets(1)
    if msg in (0x06, 0x07):
        entries = [struct.pack(">HBB", _net(rng), rng.randrange(0, 4), k) + _rand_bytes(rng, k)
                   for k in (rng.choice([0, 0, 0, 2, 9]) for _ in range(rng.randrange(0, 4)))]
        return bytes([len(entries)]) + b"".join(entries)
    if msg == 0x08:
        return nets(1) + struct.pack(">H", rng.getrandbits(16))
    if msg == 0x09:
        return nets(1)
    if msg == 0x12:
        return b""
    if msg == 0x13:
        return nets(1) + bytes([rng.randrange(0, 3)])
    return _rand_bytes(rng, rng.randrange(0, 20))


def valid_npdu(rng: random.Random) -> bytes:
    """A well-formed NPDU of a random shape."""
    kw = {"control": rng.getrandbits(8), "hop": rng.choice([255, 254, 1, 0, rng.getrandbits(8)])}
    if rng.random() < 0.6:
        kw["dnet"] = rng.choice([NET_A, NET_B, NET_B, 3, 65535, rng.randrange(1, 65535)])
        if kw["dnet"] != 65535:
            kw["dadr"] = _rand_bytes(rng, rng.choice([0, 1, 1, 1, 2, 6, 7]))
    if rng.random() < 0.4:
        kw["snet"] = rng.choice([NET_A, NET_B, 5, 40000, rng.randrange(1, 65535)])
        kw["sadr"] = _rand_bytes(rng, rng.choice([1, 1, 1, 2, 6, 7]))
    if rng.random() < 0.5:
        msg = rng.choice(list(range(0x00, 0x0A)) + [0x12, 0x13, 0x0A, 0x11, 0x14, 0x7F, 0x80, 0xFF])
        kw["msg"], kw["vendor"] = msg, rng.getrandbits(16)
        kw["body"] = _message_body(rng, msg)
    else:
        # An APDU: a PDU type in the high nibble and a few octets of service.
        kw["body"] = bytes([rng.randrange(0, 16) << 4 | rng.getrandbits(4)]) + \
            _rand_bytes(rng, rng.choice([0, 1, 3, 10, 40, rng.randrange(0, 200)]))
    return npdu(**kw)


def mutated_npdu(rng: random.Random) -> bytes:
    base = bytearray(valid_npdu(rng))
    kind = rng.randrange(6)
    if kind == 0:  # bits flipped
        for _ in range(rng.randrange(1, 5)):
            i = rng.randrange(len(base) * 8)
            base[i // 8] ^= 1 << (i % 8)
    elif kind == 1:  # cut short (to nothing at times: an empty frame)
        del base[rng.randrange(len(base)):]
    elif kind == 2:  # a lying length or count octet in the header part
        base[rng.randrange(min(len(base), 14))] = rng.choice([0, 1, 7, 8, 0x7F, 0xFF, rng.getrandbits(8)])
    elif kind == 3:  # junk behind
        base += _rand_bytes(rng, rng.randrange(1, 30))
    elif kind == 4:  # random octets, with the right version at times
        base = bytearray(_rand_bytes(rng, rng.randrange(1, 40)))
        if rng.random() < 0.7:
            base[0] = 1
    else:  # as long as a frame can carry
        base += _rand_bytes(rng, MAX_NPDU - len(base))
    return bytes(base[:MAX_NPDU])


def tagged(tag: bytes, net: int = NET_B) -> bytes:
    """An APDU for station 2 of a network, that the other port hands back to us."""
    return npdu(dnet=net, dadr=bytes([OUR_MAC]), body=b"\x10\x1f" + tag + b"TAG!")


def ends_with(tag: bytes):
    return lambda n: n.endswith(tag + b"TAG!")


# ---- the test ---------------------------------------------------------------------------

def _stream(d, a: Peer, b: Peer):
    # The port has learned station 2 on B once a tagged NPDU comes through.
    for i in range(50):
        a.send(ROUTER_MAC, tagged(struct.pack(">I", i)))
        try:
            b.wait_for(ends_with(struct.pack(">I", i)), timeout=0.2)
            break
        except AssertionError:
            pass
    else:
        raise AssertionError("no NPDU came through port B")

    rng = random.Random(SEED)
    for i in range(COUNT):
        data = valid_npdu(rng) if rng.random() < 0.3 else mutated_npdu(rng)
        (a if rng.random() < 0.75 else b).send(ROUTER_MAC if rng.random() < 0.9 else BROADCAST, data)
        if i % ECHO_EVERY == ECHO_EVERY - 1:
            assert d.request({"method": "echo", "n": i}) == {"method": "echo", "n": i}

    # Initialize-Routing-Table may have renumbered or deleted the ports'
    # networks: bind them again, on A and then on B, each time after all that
    # came before on that connection (its Ack says so).
    bind = npdu(msg=0x06, body=bytes([2]) + struct.pack(">HBB", NET_A, 1, 0) + struct.pack(">HBB", NET_B, 2, 0))
    for p in (a, b):
        mark = p.mark()
        p.send(ROUTER_MAC, bind)
        p.wait_for(lambda n: n == ROUTING_TABLE_ACK, timeout=10, start=mark)
    marks = a.mark(), b.mark()
    a.send(ROUTER_MAC, tagged(b"last"))
    b.send(ROUTER_MAC, tagged(b"last", NET_A))
    b.wait_for(ends_with(b"last"), timeout=10, start=marks[1])
    a.wait_for(ends_with(b"last"), timeout=10, start=marks[0])
    assert not a.closed and not b.closed
    assert d.request({"method": "echo"}) == {"method": "echo"}


def _lying_frames(d, pa: int, a: Peer, b: Peer):
    """Framing that lies closes that connection only."""
    for data, then_shut in [
        (b"BAC\x01\x09" + struct.pack(">H", 1498) + b"\x01\x00", False),  # too long a body
        (b"BAD\x01\x09\x00\x02\x01\x00", False),                          # no magic
        (b"BAC\x01\x09" + struct.pack(">H", 100) + b"\x01\x00", True),     # ends inside its body
    ]:
        liar = Peer(pa, 9)
        liar.sock.sendall(data)
        if then_shut:
            liar.sock.shutdown(socket.SHUT_WR)
        with liar.cond:
            assert liar.cond.wait_for(lambda: liar.closed, 5), f"connection still open after {data!r}"
        liar.close()
    mark = b.mark()
    a.send(ROUTER_MAC, tagged(b"more"))
    b.wait_for(ends_with(b"more"), timeout=10, start=mark)
    assert d.request({"method": "echo"}) == {"method": "echo"}


def test_random_and_mutated_npdus_leave_routerd_routing(routerd):
    pa, pb = free_port(), free_port()
    d = routerd(network={"port": [btcp_port(pa, NET_A, ROUTER_MAC), btcp_port(pb, NET_B, ROUTER_MAC)]})
    a, b = Peer(pa, OUR_MAC), Peer(pb, OUR_MAC)
    try:
        _stream(d, a, b)
        _lying_frames(d, pa, a, b)
    except (AssertionError, OSError) as e:
        # An abort (a failed assert) leaves no sanitizer report: show what routerd said.
        state = "runs" if d.proc.poll() is None else f"ended with status {d.proc.poll()}"
        tail = "\n".join(d.lines[-40:] + d.stderr_lines[-20:])
        raise AssertionError(f"{e!r}; routerd {state}; its last lines:\n{tail}") from e
    finally:
        a.close()
        b.close()
    assert d.proc.poll() is None, "routerd ended"
