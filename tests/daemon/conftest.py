"""Fixtures of the daemon tests; the harness itself is routerd_harness.py."""

import os
import shutil
import stat
import tempfile
from pathlib import Path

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


def _open_to_all(path: Path) -> bool:
    """True when every user may enter path and each directory above it."""
    path = path.resolve()
    return all(os.stat(d).st_mode & stat.S_IXOTH for d in (path, *path.parents))


@pytest.fixture
def open_dir():
    """A fresh directory that every user may enter, removed at the end: for what a
    test runs as another user (tmp_path sits below a directory of root's alone)."""
    base = next((b for b in (Path(tempfile.gettempdir()), Path("/tmp")) if _open_to_all(b)), None)
    assert base is not None, "no temporary directory that every user may enter"
    d = Path(tempfile.mkdtemp(prefix="routerd-", dir=base))
    d.chmod(0o755)
    yield d
    shutil.rmtree(d, ignore_errors=True)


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
