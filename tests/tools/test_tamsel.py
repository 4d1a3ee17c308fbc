"""tamsel against the adapter simulator: exact outputs, exit statuses and what
reached the adapters. Every case has its own simulator; the cases run at the
same time, since each restart costs tamsel two seconds."""

import concurrent.futures
import json
import os
import pathlib
import subprocess
import tempfile
import zlib

import pytest

BIN = pathlib.Path(os.environ["ROUTERD_BIN"])
LIB = BIN.parent / "lib" / "usbsim"

USAGE = (b"Usage: tamsel device_index [ud]\n"
         b"Example: tamsel 0 u     upload device 0 firmware\n"
         b"Example: tamsel 1 d     download device 1 firmware\n")
INIT = "_usb_under_init: "
RESTART = "_ensure_restart: "


def image(n, seed=0):
    return bytes((i * 13 + seed) & 0xFF for i in range(n))


def stock(n):
    """The image a simulated adapter starts with (firmware=N)."""
    return bytes((i * 31 + 7) & 0xFF for i in range(n))


# name: devices, arguments, standard input, status, standard output, standard
# error, then what the log must show: restarts as (serial, mode), firmware
# writes as (serial, length), and the OUT transfer lengths of the boot mode.
CASES = {
    "no arguments": ([], [], b"", 0, USAGE, "", [], [], None),
    "one argument": ([], ["0"], b"", 0, USAGE, "", [], [], None),
    "index too large": ([], ["256", "u"], b"", 1, b"", "too large device index: 256\n", [], [], None),
    "index not decimal": ([], ["0x1", "u"], b"", 1, b"", "invalid device index: 0x1\n", [], [], None),
    "index signed": ([], ["-1", "u"], b"", 1, b"", "invalid device index: -1\n", [], [], None),
    "bad action": ([], ["0", "ud"], b"", 1, b"", "invalid action: ud\n", [], [], None),
    "image too large": (["adapter A1"], ["0", "d"], image(262145), 1, b"",
                        "too large firmware, not more than 256KB is supported\n", [], [], None),
    "empty image": (["adapter A1"], ["0", "d"], b"", 1, b"", "empty firmware is refused\n", [], [], None),
    "no adapter": (["other 0x1d6b 0x0002"], ["0", "u"], b"", 1, b"",
                   INIT + "usb device not found\r\n", [], [], None),
    "read": (["adapter A1 firmware=100"], ["0", "U"], b"", 0, stock(100), "",
             [("A1", "boot"), ("A1", "normal")], [], [0]),
    "read in boot mode": (["adapter A1 mode=boot firmware=64"], ["0", "u"], b"", 0, stock(64), "",
                          [("A1", "normal")], [], [0]),
    "write 128": (["adapter A1"], ["0", "D"], image(128), 0, b"", "",
                  [("A1", "boot"), ("A1", "normal")], [("A1", 128)], [128, 0]),
    "write 100": (["adapter A1"], ["0", "d"], image(100), 0, b"", "",
                  [("A1", "boot"), ("A1", "normal")], [("A1", 100)], [100]),
    "write 256 KB": (["adapter A1"], ["0", "d"], image(262144), 0, b"", "",
                     [("A1", "boot"), ("A1", "normal")], [("A1", 262144)], [262144, 0]),
    "second adapter": (["adapter A1", "adapter B2"], ["1", "d"], image(10), 0, b"", "",
                       [("B2", "boot"), ("B2", "normal")], [("B2", 10)], [10]),
    # Restarted, A1 comes back behind B2: it is found by its serial, not its place.
    "first adapter moves": (["adapter A1", "adapter B2"], ["0", "d"], image(10), 0, b"", "",
                            [("A1", "boot"), ("A1", "normal")], [("A1", 10)], [10]),
    "restart answered by leaving": (["adapter A1 fault=restart_nodev firmware=5"], ["0", "u"], b"", 0,
                                    stock(5), "", [("A1", "boot"), ("A1", "normal")], [], [0]),
    "not back after boot restart": (["adapter A1 fault=boot_absent"], ["0", "u"], b"", 1, b"",
                                    INIT + "usb device not found after IAP restart\r\n",
                                    [("A1", "boot")], [], None),
    "boot mode refused": (["adapter A1 fault=boot_refuse"], ["0", "u"], b"", 1, b"",
                          "after restart, can not enter IAP\n", [("A1", "boot")], [], None),
    "still in boot mode": (["adapter A1 fault=normal_refuse firmware=3"], ["0", "u"], b"", 1, stock(3),
                           "after restart, it is still in IAP\n",
                           [("A1", "boot"), ("A1", "normal")], [], [0]),
    "not back after normal restart": (["adapter A1 fault=normal_absent firmware=3"], ["0", "u"], b"", 1,
                                      stock(3), RESTART + "usb device not found after restart\r\n",
                                      [("A1", "boot"), ("A1", "normal")], [], [0]),
    "write refused": (["adapter A1 write_result=5"], ["0", "d"], image(7), 1, b"", "write failed: 5\n",
                      [("A1", "boot"), ("A1", "normal")], [("A1", 7)], [7]),
    # Failures in boot mode still bring the adapter back to normal mode.
    "boot endpoints": (["adapter A1 fault=endpoints3:boot"], ["0", "u"], b"", 1, b"",
                       INIT + "num of endpoints(3) isn't 2\r\n", [("A1", "boot"), ("A1", "normal")], [], None),
    # ... but one held by another program is left alone: a restart would cut
    # its transfer short; and one that cannot be opened cannot be restarted.
    "boot claim": (["adapter A1 fault=claim:boot"], ["0", "u"], b"", 1, b"",
                   INIT + "claim interface failed: LIBUSB_ERROR_BUSY\r\n", [("A1", "boot")], [], None),
    "boot open": (["adapter A1 mode=boot fault=open:boot"], ["0", "d"], image(10), 1, b"",
                  INIT + "open failed: LIBUSB_ERROR_ACCESS\r\n", [], [], None),
    "wrong class": (["adapter A1 fault=class"], ["0", "u"], b"", 1, b"",
                    INIT + "interface class(2) not match desired: 255\r\n", [], [], None),
    "no serial": (["adapter A1 fault=no_serial"], ["0", "u"], b"", 1, b"",
                  INIT + "usb device has no serial number\r\n", [], [], None),
    "closed output": (["adapter A1 firmware=100"], ["0", "u"], b"", 1, None,
                      "write firmware to standard output failed: Broken pipe\n",
                      [("A1", "boot"), ("A1", "normal")], [], [0]),
}


def _run(name):
    devices, args, stdin, *_ = CASES[name]
    with tempfile.TemporaryDirectory(prefix="tamsel_test.") as tmp:
        tmp = pathlib.Path(tmp)
        cmd = [str(BIN / "usbsim"), "--socket", str(tmp / "sock"), "--log", str(tmp / "log")]
        for d in devices:
            cmd += ["--device", d]
        sim = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            assert sim.stdout.readline() == b"ready\n", "usbsim did not start"
            env = dict(os.environ, USBSIM_SOCKET=str(tmp / "sock"), LD_LIBRARY_PATH=str(LIB))
            out = subprocess.PIPE
            if name == "closed output":
                r, out = os.pipe()
                os.close(r)
            try:
                res = subprocess.run([str(BIN / "tamsel"), *args], input=stdin, stdout=out,
                                     stderr=subprocess.PIPE, env=env, timeout=60)
            finally:
                if out != subprocess.PIPE:
                    os.close(out)
        finally:
            sim.stdin.close()
            sim.wait(timeout=10)
        events = [json.loads(line) for line in (tmp / "log").read_text().splitlines()]
    return res, events


@pytest.fixture(scope="module")
def results():
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(CASES)) as pool:
        futures = {name: pool.submit(_run, name) for name in CASES}
        return {name: f.result() for name, f in futures.items()}


@pytest.mark.parametrize("name", list(CASES))
def test_tamsel(results, name):
    _, _, stdin, status, stdout, stderr, restarts, firmware, out_lens = CASES[name]
    res, events = results[name]
    assert res.stderr.decode() == stderr
    if stdout is not None:
        assert res.stdout == stdout
    assert res.returncode == status
    assert [(e["serial"], e["to"]) for e in events if e["ev"] == "restart"] == restarts
    written = [e for e in events if e["ev"] == "firmware"]
    assert [(e["serial"], e["len"]) for e in written] == firmware
    assert all(int(e["crc32"], 16) == zlib.crc32(stdin) for e in written)
    if out_lens is not None:
        assert [e["len"] for e in events if e["ev"] == "done" and e["ep"] == 1] == out_lens
    if not restarts:
        assert not [e for e in events if e["ev"] == "control" and e["type"] == 0x40]
    # Whatever failed, no adapter is left in boot mode unless it refused to
    # leave or could not be restarted.
    mode = {}
    for e in events:
        if e["ev"] == "attach":
            mode[e["serial"]] = e["mode"]
        elif e["ev"] == "detach":
            del mode[e["serial"]]
    in_boot = [s for s, m in mode.items() if m == "boot"]
    left = ("still in boot mode", "boot claim", "boot open")
    assert in_boot == (["A1"] if name in left else [])
