"""The Ethernet port of a running routerd on a veth pair: what it counts,
refuses and captures of the frames a peer sends it, and its creation errors."""

import os
import stat

import pytest

import routerd_harness
from ether_capture import (BCAST, OTHER_MAC, PEER_MAC, PORT_MAC, RESOURCES, Peer, frame, pcap_records,
                           read_capture, tshark, veth_namespace, whois)


@pytest.fixture
def netns():
    with veth_namespace():
        yield


def _network(**eth):
    return {"port": [{"enable": True, "net_num": 5, "dl_type": "ETH", "resource_name": "lan", **eth},
                     {"enable": True, "net_num": 6, "dl_type": "DUMMY"}]}


def test_received_frames_counted_filtered_and_captured(netns, routerd):
    d = routerd(network=_network(capture_size=65536), resource=RESOURCES)
    d.wait_started()  # frames sent earlier would find no socket
    peer = Peer()
    sent = [
        frame(PORT_MAC, whois(1)),                    # unicast, padded
        frame(BCAST, whois(2), pad_to=200),           # broadcast with a long trailer
        frame(OTHER_MAC, whois(3)),                   # for another station: counted only
        frame(PORT_MAC, whois(4), length=200),        # claims more than it holds
        frame(PORT_MAC, whois(5), dsap=0x81),         # not BACnet
        frame(PORT_MAC, b"", length=2),               # no room for the LLC header
    ]
    for f in sent:
        peer.send(f)
    d.wait_log("[ERROR]ether_event_handler: port(0) not enough byte(60) for eth packet length(200)")
    with d.connect() as c:
        for _ in range(50):
            mib = c.request_json({"method": "get port mib", "port_id": 0, "clear": False})["result"]
            if mib["rx_all"] >= 3:
                break
        assert (mib["rx_all"], mib["rx_ok"]) == (3, 2), mib
        pcap, first, _ = read_capture(c, 0)
    peer.close()
    # Every frame the port took in is in the capture, as it came.
    assert first is not None, pcap
    assert [r for r in pcap_records(pcap) if r[6:12] == PEER_MAC] == sent
    lines = tshark(pcap, "-T", "fields", "-E", "separator=;", "-e", "eth.src", "-e", "eth.dst",
                   "-e", "llc.dsap", "-e", "_ws.col.Info", malformed=1)
    assert "02:00:5e:10:00:02;02:00:5e:10:00:01;0x82;Unconfirmed-REQ who-Is 1 1 " in lines, lines
    assert "02:00:5e:10:00:02;ff:ff:ff:ff:ff:ff;0x82;Unconfirmed-REQ who-Is 2 2 " in lines, lines


def test_ifname_too_long_for_the_kernel_fails_the_start(netns, routerd):
    res = {"lan": {"type": "ETH", "ifname": "a" * 16}}
    d = routerd(network=_network(), resource=res, ready=False)
    assert d.wait_exit() == 69
    assert "[ERROR]ether_port_create: ifname overflow(aaaaaaaaaaaaaaaa)" in d.lines
    assert "[ERROR]datalink_port_create: create ether failed" in d.lines


@pytest.mark.parametrize("port, line", [
    ({"resource_name": "usb0"}, "[ERROR]ether_port_create: resource type is not ETH: usb0"),
    ({"resource_name": "wan"}, "[ERROR]ether_port_create: get resource type failed by name: wan"),
    ({}, "[ERROR]ether_port_create: get resource_name item failed"),
])
def test_configuration_errors_fail_the_start(netns, routerd, port, line):
    net = {"port": [{"enable": True, "net_num": 5, "dl_type": "ETH", **port}]}
    d = routerd(network=net, resource=RESOURCES, ready=False)
    assert d.wait_exit() == 69
    assert line in d.lines, d.lines


def test_ordinary_user_cannot_open_the_port(netns, routerd, tmp_path, open_dir, monkeypatch):
    # Run the daemon through setpriv as nobody, from copies outside the tree,
    # which may sit where nobody cannot enter (root's home).
    wrapper = tmp_path / "as_nobody"
    wrapper.write_text(f"#!/bin/sh\nexec setpriv --reuid=65534 --regid=65534 --clear-groups "
                       f"{routerd_harness.copy_for_any_user(open_dir)}\n")
    wrapper.chmod(wrapper.stat().st_mode | stat.S_IXUSR | stat.S_IXOTH)
    monkeypatch.setattr(routerd_harness, "routerd_path", lambda: wrapper)
    d = routerd(network=_network(), resource=RESOURCES, ready=False)
    assert d.wait_exit() == 69
    assert "[ERROR]ether_port_create: ether port should only run under root priveleges" in d.lines, d.lines
    assert os.geteuid() == 0
