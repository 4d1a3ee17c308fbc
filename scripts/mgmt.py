#!/usr/bin/python3
"""Talks to a running routerd over its management socket.

    scripts/mgmt.py "list method"                  JSON method without arguments
    scripts/mgmt.py '{"method": "echo", "x": 1}'   a whole JSON request
    scripts/mgmt.py --bin 0                        binary request code 0 (hex payload may follow)
    scripts/mgmt.py -p 1234 ...                    the daemon with process id 1234

Without -p the one routerd whose socket is listed in /proc/net/unix is used.
"""

import argparse
import json
import re
import socket
import struct
import sys

HEADER = struct.Struct(">II")  # service type (0 JSON, 1 binary), body length


def find_daemons():
    with open("/proc/net/unix") as f:
        return sorted({int(m.group(1)) for m in re.finditer(r"@bacnet_server_(\d+)\s*$", f.read(), re.M)})


def exchange(pid, service, body, timeout=10.0):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(b"\0bacnet_server_%d" % pid)
        s.sendall(HEADER.pack(service, len(body)) + body)
        data = b""
        while len(data) < HEADER.size or len(data) < HEADER.size + HEADER.unpack(data[:HEADER.size])[1]:
            part = s.recv(1 << 16)
            if not part:
                sys.exit("routerd closed the connection (see its log)")
            data += part
        return data[HEADER.size:]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("-p", "--pid", type=int, help="process id of routerd")
    ap.add_argument("--bin", type=int, metavar="CODE", help="send binary request CODE")
    ap.add_argument("request", nargs="?", default="", help="method name, JSON request, or hex payload with --bin")
    args = ap.parse_args()

    pid = args.pid
    if pid is None:
        pids = find_daemons()
        if len(pids) != 1:
            sys.exit(f"{'no' if not pids else len(pids)} routerd found; give -p PID" + (f" ({pids})" if pids else ""))
        pid = pids[0]

    if args.bin is not None:
        reply = exchange(pid, 1, struct.pack(">I", args.bin) + bytes.fromhex(args.request))
        print(reply.hex(" "))
        return
    text = args.request.strip()
    if not text.startswith("{"):
        text = json.dumps({"method": text})
    reply = exchange(pid, 0, text.encode() + b"\0").rstrip(b"\0").decode(errors="replace")
    try:
        print(json.dumps(json.loads(reply), indent=2, ensure_ascii=False))
    except ValueError:  # a method that answers with plain text
        print(reply)


if __name__ == "__main__":
    main()
