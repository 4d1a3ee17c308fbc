"""A loopback TCP server for the tests' misbehaving peers: each connection,
as it is accepted, goes to `accepted` on the server's own thread. As it is,
the server keeps every connection open and never reads it; close() ends
them with the listening socket. mbap_request reads one Modbus TCP request,
for the servers that answer as a Modbus peer would (or would not)."""

import socket
import struct
import threading


def mbap_request(conn):
    """One Modbus TCP request off conn (MBAP header and body), or None once
    the peer is gone."""
    req = b""
    try:
        while (need := (6 if len(req) < 6 else 6 + struct.unpack(">H", req[4:6])[0]) - len(req)) > 0:
            part = conn.recv(need)
            if not part:
                return None
            req += part
    except OSError:
        return None
    return req


class TcpServer:
    def __init__(self, backlog=16):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(backlog)
        self.port = self.sock.getsockname()[1]
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def accepted(self, conn):
        self.held.append(conn)

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted(conn)

    def close(self):
        self.sock.close()
        for c in self.held:
            c.close()
