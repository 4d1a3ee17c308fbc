"""BACnet/IP port configuration at start-up, on the loopback interface (no root):
each error fails the start with its line, each clamp starts with its warning."""

import json
import re
import subprocess

import pytest

from ports import free_port

RESOURCES = {"lo": {"type": "ETH", "ifname": "lo"}, "ppp": {"type": "PPP", "ifname": "lo"},
             "usb": {"type": "USB", "ifname": "lo"}, "gone": {"type": "ETH", "ifname": "nosuch0"}}


def network(**keys) -> dict:
    """One BIP port on lo with the keys (None removes one); "{port}" in a text
    stands for the port's UDP port."""
    udp_port = free_port()
    port = {"enable": True, "net_num": 0, "dl_type": "BIP", "resource_name": "lo", "udp_port": udp_port, **keys}
    text = json.dumps({"port": [{k: v for k, v in port.items() if v is not None}]})
    return json.loads(text.replace("{port}", str(udp_port)))


C = "[ERROR]bip_port_create: "
ERRORS = [
    ({"resource_name": None}, C + "get resource_name item failed"),
    ({"resource_name": "nope"}, C + "get resource type failed by name: nope"),
    ({"resource_name": "usb"}, C + "resource type is not unknown: USB"),
    ({"resource_name": "gone"}, C + "get interface(nosuch0) info failed"),
    ({"resource_name": "ppp"}, C + "interface(lo) normal mode is invalid for PPP interface"),
    ({"udp_port": 1023}, C + "udp_port(1023) should >= 1024"),
    ({"udp_port": 65536}, C + "udp_port(65536) should < 65536"),
    ({"udp_port": "47808"}, C + "get udp_port item failed"),
    ({"allow_type_unmatch": 1}, C + "allow_type_unmatch should be boolean"),
    ({"buggy_bcast": "yes"}, C + "buggy_bcast should be boolean"),
    ({"bbmd": {}, "fd_client": {"dst_bbmd": "127.0.0.2:47808"}},
     C + "bbmd and fd_client should not enable at same time"),
    ({"bbmd": []}, "[ERROR]bip_bbmd_config: cfg should be object"),
    ({"bbmd": {"BDT": ["10.0.0.1/33"]}}, "[ERROR]bip_bbmd_config: parse dst_bbmd(10.0.0.1/33) failed: invalid item"),
    ({"bbmd": {"BDT": ["127.0.0.1:{port}"]}}, "[ERROR]bip_bbmd_config: local BBMD should not be defined in BDT"),
    ({"bbmd": {"BDT": ["10.0.0.1:80"]}}, "[ERROR]bip_bbmd_config: check bdt entry failed"),
    ({"bbmd": {"NAT": "192.0.2.1:1000"}}, "[ERROR]bip_bbmd_config: NAT(192.0.2.1:1000) udp port(1000) should >= 1024"),
    ({"bbmd": {"push_interval": -1}}, "[ERROR]bip_bbmd_config: push_interval should >= 0"),
    ({"fd_client": {"dst_bbmd": "10.0.0.1"}}, "[ERROR]bip_fd_client_config: parse dst_bbmd failed: 10.0.0.1"),
    ({"fd_client": {}}, "[ERROR]bip_fd_client_config: get dst_bbmd item in fd_client failed"),
]


@pytest.mark.parametrize("keys, line", ERRORS)
def test_a_bad_port_fails_the_start(routerd, keys, line):
    d = routerd(network=network(**keys), resource=RESOURCES, ready=False)
    assert d.wait_exit() == 69
    out = d.lines
    assert line in out, out
    assert "[ERROR]datalink_port_create: create bip failed" in out
    assert "[ERROR]route_port_create: port_array[0] datalink_create failed" in out


W = "[WARN]bip_fd_client_config: "
WARNINGS = [
    ({"ttl": 10}, [W + "too small ttl(10) in fd_client, use 30",
                   W + "no register_interval item for fd_client, use default 15"]),
    ({"ttl": 100, "register_interval": 200}, [W + "too large register_interval(200) in fd_client, use 100"]),
    ({"ttl": 101}, [W + "no register_interval item for fd_client, use default 50"]),
    ({"ttl": 70000, "register_interval": 5, "x": 1},
     [W + "too large ttl(70000) in fd_client, use 65535", W + "too small register_interval(5) in fd_client, use 15",
      W + "unknown cfg item: x"]),
]


@pytest.mark.parametrize("fd, lines", WARNINGS)
def test_foreign_device_times_are_clamped(routerd, fd, lines):
    d = routerd(network=network(fd_client={"dst_bbmd": "127.0.0.2:47808", **fd}, extra=True),
                resource=RESOURCES)
    for line in lines:
        d.wait_log(line)
    d.wait_log("[WARN]bip_port_create: unknown cfg item: extra")
    assert d.request({"method": "echo"}) == {"method": "echo"}


def test_sockets_get_a_receive_buffer_for_a_burst(routerd):
    net = network()
    udp_port = net["port"][0]["udp_port"]
    d = routerd(network=net, resource=RESOURCES)
    assert d.request({"method": "echo"}) == {"method": "echo"}  # answered once all started
    # Every socket of the port (unicast, and lo's broadcast address): Linux
    # shows twice the 512 KiB asked for, far above its default of about 208 KiB.
    out = subprocess.run(["ss", "-uanmH", f"sport = :{udp_port}"], check=True,
                         capture_output=True, text=True).stdout
    buffers = [int(b) for b in re.findall(r"\brb(\d+)", out)]
    assert len(buffers) == 2 and all(b >= 2 * 512 * 1024 for b in buffers), out
