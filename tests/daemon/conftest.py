"""Fixtures of the daemon tests; the harness itself is routerd_harness.py."""

import pytest

from routerd_harness import start_daemon


@pytest.fixture
def routerd(tmp_path):
    """Starts routerd: routerd(app=..., network=..., resource=..., update=...,
    ready=True, env=None) -> Daemon. Files default to examples/ (update.conf:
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
