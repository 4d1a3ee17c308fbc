"""The management socket's 30-second inactivity timeout, in real time."""

import time

from routerd_harness import SERVICE_JSON, HEADER


def test_idle_connections_are_closed_after_30_s(routerd):
    d = routerd()
    start = time.monotonic()
    silent = d.connect(timeout=40)
    half = d.connect(timeout=40)
    half.send_raw(HEADER.pack(SERVICE_JSON, 18)[:4])
    busy = d.connect(timeout=40)
    assert busy.request_json({"method": "echo"}) == {"method": "echo"}

    # A reply restarts the clock: echo again at 20 s.
    time.sleep(20)
    assert busy.request_json({"method": "echo"}) == {"method": "echo"}

    silent.expect_closed(timeout=15)
    elapsed = time.monotonic() - start
    assert 29.5 < elapsed < 32, elapsed
    # Half a header, and the rest after 31 s: dropped as well.
    half.expect_closed(timeout=3)
    try:
        half.send_raw(HEADER.pack(SERVICE_JSON, 18)[4:] + b'{"method":"echo"}\0')
    except (BrokenPipeError, ConnectionResetError):
        pass

    assert busy.request_json({"method": "echo", "still": 1}) == {"method": "echo", "still": 1}
    for c in (silent, half, busy):
        c.close()
