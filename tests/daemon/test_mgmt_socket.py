"""The management socket of the real daemon: framing violations, the binary
service, the connection limit and the peer check."""

import os
import socket
import struct
import subprocess
import sys

import pytest

from routerd_harness import SERVICE_BIN, SERVICE_JSON, frame

GUARD = 0x52D0C0DE  # the build's default guard word of the raw memory requests


def _still_serves(d):
    assert d.request({"method": "echo", "ok": 1}) == {"method": "echo", "ok": 1}


@pytest.mark.parametrize("raw, log", [
    (frame(2, b"x"), "[WARN]socket_read_handler: invalid service type(2)"),
    (frame(0xFFFFFFFF, b"x"), "[WARN]socket_read_handler: invalid service type(-1)"),
    (frame(SERVICE_JSON, b"", length=0xFFFFFFFF), "[WARN]socket_read_handler: data_len(-1) is too long"),
    (frame(SERVICE_JSON, b""), "[WARN]socket_read_handler: body connection closed"),
    (frame(SERVICE_BIN, b""), "[WARN]socket_read_handler: body connection closed"),
])
def test_framing_violations_close_the_connection(routerd, raw, log):
    d = routerd()
    with d.connect() as c:
        c.send_raw(raw)
        c.expect_closed()
    d.wait_log(log)
    _still_serves(d)


def test_peer_ending_inside_a_frame_is_dropped(routerd):
    d = routerd()
    for raw in (b"\0\0\0", frame(SERVICE_JSON, b'{"method"', length=100)):
        with d.connect() as c:  # a close
            c.send_raw(raw)
        with d.connect() as c:  # a half close
            c.send_raw(raw)
            c.sock.shutdown(socket.SHUT_WR)
            c.expect_closed()
    d.wait_log("[WARN]socket_read_handler: body connection closed")
    _still_serves(d)


def test_code_list(routerd):
    d = routerd()
    with d.connect() as c:
        # Codes 0, 1 and 2 are served here, the capture codes 3 and 4 by the capture service.
        assert c.request_bin(0) == bytes([3, 0x1F])
        assert c.request_bin(0) == bytes([3, 0x1F])


def _raw_read(addr, size, guard=GUARD):
    return struct.pack(">III", guard, addr, size)


def _raw_write(addr, data, guard=GUARD):
    return struct.pack(">II", guard, addr) + data


@pytest.mark.parametrize("body, log", [
    (b"\0\0\0", "[WARN]bin_service_connect_handler: not enough data"),
    (struct.pack(">I", 5), "[WARN]bin_service_connect_handler: unknown request(5)"),
    (struct.pack(">I", 0xFFFFFFFF), "[WARN]bin_service_connect_handler: unknown request(-1)"),
    (struct.pack(">I", 3), "[WARN]read_capture_service: invalid parameter size(0)"),
    (struct.pack(">I", 0) + b"x", "[WARN]bin_service_list: invalid data"),
    (struct.pack(">I", 1) + _raw_read(0, 4)[:11], "[WARN]bin_service_read_raw: invalid data size"),
    (struct.pack(">I", 1) + _raw_read(0, 4, guard=0), "[WARN]bin_service_read_raw: magic not match"),
    (struct.pack(">I", 1) + _raw_read(0, 0), "request length not in range of 1~16384"),
    (struct.pack(">I", 1) + _raw_read(0, 16385), "request length not in range of 1~16384"),
    (struct.pack(">I", 1) + _raw_read(0x1000, 16), "[WARN]bin_service_read_raw: address(0x00001000) size(16) is not exposed"),
    (struct.pack(">I", 2) + _raw_write(0, b""), "[WARN]bin_service_write_raw: invalid data size"),
    (struct.pack(">I", 2) + _raw_write(0, b"z" * 16385), "[WARN]bin_service_write_raw: invalid data size"),
    (struct.pack(">I", 2) + _raw_write(0, b"z", guard=1), "[WARN]bin_service_write_raw: magic not match"),
    (struct.pack(">I", 2) + _raw_write(0xFFFFFFFF, b"zz"), "is not exposed for writing"),
])
def test_refused_binary_requests_close_the_connection(routerd, body, log):
    d = routerd()
    with d.connect() as c:
        c.send_frame(SERVICE_BIN, body)
        c.expect_closed()
    d.wait_log(log)
    _still_serves(d)


def test_thirty_first_client_waits_for_a_free_slot(routerd):
    d = routerd()
    clients = [d.connect() for _ in range(30)]
    try:
        for i, c in enumerate(clients):
            assert c.request_json({"method": "echo", "i": i}) == {"method": "echo", "i": i}
        d.wait_log("[WARN]socket_accept_handler: no more listen_backlog is present")
        late = d.connect()  # sits in the backlog
        clients.append(late)
        late.send_frame(SERVICE_JSON, b'{"method":"echo","late":1}\0')
        assert late.is_silent(0.5)
        clients.pop(7).close()
        service, body = late.recv_frame()
        assert body == b'{"method":"echo","late":1}\0'
        # Every slot is taken again: the next one waits too.
        waiting = d.connect()
        clients.append(waiting)
        waiting.send_frame(SERVICE_JSON, b'{"method":"echo"}\0')
        assert waiting.is_silent(0.3)
    finally:
        for c in clients:
            c.close()


CLIENT = r"""
import socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(5)
s.connect(b"\0bacnet_server_" + sys.argv[1].encode())
body = b'{"method":"echo"}\0'
try:
    s.sendall(struct.pack(">II", 0, len(body)) + body)
    data = s.recv(100)
except (ConnectionResetError, BrokenPipeError):
    data = b""
print("served" if data else "closed")
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run a client as another user")
def test_client_of_another_user_is_refused(routerd):
    d = routerd()
    # From "/": the test's directory is in the tree, which uid 65534 may be unable to enter.
    out = subprocess.run([sys.executable, "-c", CLIENT, str(d.pid)], user=65534, cwd="/",
                         capture_output=True, text=True, timeout=20)
    assert out.stdout.strip() == "closed", out.stderr
    d.wait_log("[WARN]socket_accept_handler: refuse connection of uid 65534")
    # Root is served.
    out = subprocess.run([sys.executable, "-c", CLIENT, str(d.pid)], capture_output=True, text=True, timeout=20)
    assert out.stdout.strip() == "served", out.stderr
