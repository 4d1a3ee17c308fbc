"""Fixtures of the daemon tests; the harness itself is routerd_harness.py."""

import pytest

from routerd_harness import start_daemon


@pytest.fixture
def routerd(tmp_path):
    """Starts routerd: routerd(app=..., network=..., resource=..., update=...,
    ready=True, env=None) -> Daemon. Files default to tests/daemon/defaults/ (update.conf:
    none there). With ready, it returns once the management socket listens.
    Every daemon started is killed at the end; sanitizer output fails the test."""
    daemons = []

    def start(ready=True, **kw):
        d = start_daemon(tmp_path / f"run{len(daemons)}", **kw)
        daemons.append(d)
        if ready:
            d.wait_ready()
        return d

    yield start
    errors = []
    for d in daemons:
        try:
            d.stop()
        except AssertionError as e:
            errors.append(str(e))
    if errors:
        pytest.fail("\n".join(errors))


@pytest.fixture
def bip_lo(routerd):
    """routerd with one BIP port on lo, and a UDP socket to talk to it:
    (daemon, socket, routerd's address)."""
    import socket

    from ports import free_port

    udp_port = free_port()
    d = routerd(network={"port": [{"enable": True, "net_num": 0, "dl_type": "BIP", "resource_name": "lo",
                                   "udp_port": udp_port}]},
                resource={"lo": {"type": "ETH", "ifname": "lo"}})
    d.wait_log("[INFO]bip_port_create: fd_client not found, set to false")
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    yield d, s, ("127.0.0.1", udp_port)
    s.close()
