"""A peer that renews its SubscribeCOV as soon as each notification arrives
(an eager client) keeps another object's subscribers waiting for at most a
turn each: the router's capture-control objects on the loopback interface,
the renewer on one, five subscribers of another that must hear its change
at once."""

import socket
import struct
import threading
import time

from bip_peer import UNICAST, bvll, npdu
from ports import free_port

DEVICE = 260001
MSV = 19
SIZE0, COMMAND0 = 0, 1  # the capture-control objects of port 0
START = 2


def oid(t: int, i: int) -> bytes:
    return struct.pack(">I", t << 22 | i)


def subscribe(pid: int, instance: int, invoke: int) -> bytes:
    """SubscribeCOV, unconfirmed notifications, lifetime 60 s."""
    return bytes([0x00, 0x05, invoke, 0x05, 0x09, pid, 0x1C]) + oid(MSV, instance) + bytes([0x29, 0x00, 0x39, 60])


def write_command(instance: int, value: int) -> bytes:
    return bytes([0x00, 0x05, 0x01, 0x0F, 0x0C]) + oid(MSV, instance) + bytes([0x19, 0x55, 0x3E, 0x21, value, 0x3F])


def notified_object(data: bytes) -> bytes | None:
    """The monitored object of an UnconfirmedCOVNotification, else None."""
    apdu = data[6:]
    if apdu[:2] != b"\x10\x02":
        return None
    at = 2
    for tag in (0x09, 0x1C):  # process identifier, initiating device
        if at >= len(apdu) or apdu[at] & 0xF8 != tag & 0xF8:
            return None
        at += 1 + (apdu[at] & 7)
    return apdu[at + 1:at + 5] if apdu[at:at + 1] == b"\x2C" else None


class Station:
    def __init__(self, to):
        self.to = to
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))

    def send(self, apdu: bytes):
        self.sock.sendto(bvll(UNICAST, npdu(apdu, expecting_reply=True)), self.to)

    def wait(self, match, timeout: float) -> bytes:
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(2048)
            except socket.timeout:
                break
            if match(data):
                return data
        raise AssertionError("nothing matching within %.1f s" % timeout)

    def notified(self, instance: int, timeout: float = 5.0) -> bytes:
        return self.wait(lambda d: notified_object(d) == oid(MSV, instance), timeout)


def renew_on_each_notification(s: Station, stop: threading.Event, count: list, going: threading.Event):
    invoke = 0
    s.sock.settimeout(0.1)
    while not stop.is_set():
        try:
            data = s.sock.recv(2048)
        except socket.timeout:
            continue
        if notified_object(data) is not None:
            invoke = (invoke + 1) & 0xFF
            s.send(subscribe(1, SIZE0, invoke))
            count[0] += 1
            if count[0] == 3:
                going.set()


def test_an_eager_renewal_delays_the_subscribers_of_another_object_by_a_turn(routerd):
    udp_port = free_port()
    # One notification per run of the notifier (every 50 ms), the bucket
    # draining as fast as it fills.
    d = routerd(app={"default_device": {"instance": DEVICE, "name": "r"}, "mappings": {"capture_control": {}},
                     "cov_notify_max_average": 20, "cov_notify_max_burst": 20},
                network={"port": [{"enable": True, "net_num": 0, "dl_type": "BIP", "resource_name": "lo",
                                   "udp_port": udp_port}]},
                resource={"lo": {"type": "ETH", "ifname": "lo"}})
    d.wait_log("[INFO]bip_port_create: fd_client not found, set to false")
    to = ("127.0.0.1", udp_port)
    five = [Station(to) for _ in range(5)]
    for pid, s in enumerate(five, 2):
        s.send(subscribe(pid, COMMAND0, pid))
        s.notified(COMMAND0)

    eager = Station(to)
    stop, going, renewals = threading.Event(), threading.Event(), [0]
    eager.send(subscribe(1, SIZE0, 0))
    t = threading.Thread(target=renew_on_each_notification, args=(eager, stop, renewals, going), daemon=True)
    t.start()
    try:
        # The renewals have begun: the renewer's object is the one in the queue.
        assert going.wait(5), "the renewer got no notifications"
        writer = Station(to)
        writer.send(write_command(COMMAND0, START))
        writer.wait(lambda d: d[6:8] == b"\x20\x01", 5)  # SimpleACK
        # Taking turns with the renewer: ten notifications 50 ms apart (half a
        # second; 2 s allowed for a loaded host). Without turns, none while
        # the renewals go on.
        end = time.monotonic() + 2
        for s in five:
            s.notified(COMMAND0, timeout=max(0.1, end - time.monotonic()))
        assert renewals[0] > 3, "the renewer was served meanwhile"
    finally:
        stop.set()
        t.join(5)
