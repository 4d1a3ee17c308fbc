"""A foreign device that stops registering ages out of routerd's FDT after its
time-to-live plus 30 s, while one that renews stays (about 31 s; root only)."""

import struct
import time

from bip_peer import (BCAST_1, BROADCAST, READ_BDT, READ_BDT_ACK, READ_FDT, READ_FDT_ACK, REGISTER,
                      RESOURCES, ROUTER_1, Subnets, bip_port, bvll, carries, entries, fdt_entry,
                      function_of, npdu, tagged_apdu)
from netns import lab  # noqa: F401  (fixture)

R1 = (ROUTER_1, 47808)
QUIET, RENEWING = "10.77.9.3", "10.77.9.4"
NETWORK = {"port": [bip_port(1, "n1", bbmd={"BDT": [], "router_broadcast": False, "push_interval": 0}),
                    bip_port(2, "n2")]}


def test_a_silent_foreign_device_ages_out_and_a_renewing_one_stays(lab, routerd):
    net = Subnets(lab, remote=[QUIET, RENEWING])
    d = routerd(network=NETWORK, resource=RESOURCES)
    d.wait_log("[INFO]route_add_direct_entry: bind direct net(2) on port(1)")
    quiet, renewing = net.remote(QUIET), net.remote(RENEWING)
    register = bvll(REGISTER, struct.pack(">H", 0))  # lifetime 0 + 30 s
    assert quiet.result(register, R1) == 0
    registered = time.monotonic()
    assert renewing.result(register, R1) == 0

    line = f"[INFO]bvlc_fdt_aging: port(0) foreign device {QUIET}:47808 timeout(30 seconds)"
    deadline = registered + 40
    while True:
        try:
            d.wait_log(line, timeout=5)
            break
        except AssertionError:
            if time.monotonic() > deadline:
                raise
            assert renewing.result(register, R1) == 0
    assert time.monotonic() - registered >= 29.5
    assert d.log_count("timeout(") == 1

    ack = renewing.request(bvll(READ_FDT), R1, lambda m: function_of(m) == READ_FDT_ACK)
    (ip, port, ttl, left), = map(fdt_entry, entries(ack))
    assert (ip, port, ttl) == (RENEWING, 47808, 30) and left >= 20

    # A broadcast on subnet 1 now goes to the renewing device only.
    apdu = tagged_apdu(1)
    net.station_1().send(bvll(BROADCAST, npdu(apdu)), (BCAST_1, 47808))
    renewing.until(carries(apdu))
    quiet.send(bvll(READ_BDT), R1)
    assert not any(carries(apdu)(m) for m in quiet.until(lambda m: function_of(m) == READ_BDT_ACK))
