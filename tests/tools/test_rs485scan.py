"""rs485scan against the adapter simulator: exact outputs and exit statuses.
Standard output is the document alone; every message goes to standard error."""

import json
import os
import pathlib
import subprocess
import tempfile

import pytest

BIN = pathlib.Path(os.environ["ROUTERD_BIN"])
LIB = BIN.parent / "lib" / "usbsim"
PROG = str(BIN / "rs485scan")
USAGE = f"Usage: {PROG} resource_conf_file\r\n"
SCAN_FAILED = "[ERROR]mstp_get_resource: get usb serial info failed\r\n"

ETH0 = '"ETH0": {"type": "ETH", "ifname": "eth0"}'
OLD = '"RS485-7": {"type": "USB", "ifname": "3:3"}'


def usb(ifname):
    return {"type": "USB", "ifname": ifname}


ETH = {"type": "ETH", "ifname": "eth0"}

# name: devices (None: USBSIM_SOCKET unset; "unreachable": set to nothing),
# resource file text (None: no file), status, the document as (key, value)
# pairs (None: nothing on standard output), standard error.
CASES = {
    "two adapters": (["adapter A1", "adapter B2 subclasses=0,2"], "{%s, %s}" % (OLD, ETH0), 0,
                     [("ETH0", ETH), ("RS485-1", usb("0:0")), ("RS485-2", usb("0:1")),
                      ("RS485-3", usb("1:0"))], ""),
    # The resource names the interface by its number.
    "interface numbers": (["adapter A1 subclasses=2,0,0"], "{}", 0,
                          [("RS485-1", usb("0:1")), ("RS485-2", usb("0:2"))], ""),
    "names without a number are kept": (
        ["other 0x1d6b 0x0002"],
        '{"RS485-x": 1, "RS485-07": 2, "RS485-7x": 3, "RS485-": 4, "RS485--1": 5, "RS485-+1": 6,'
        ' "rs485-1": 7, "RS485-4294967296": 8}', 0,
        [("RS485-x", 1), ("RS485-7x", 3), ("RS485-", 4), ("RS485--1", 5), ("RS485-+1", 6),
         ("rs485-1", 7)], ""),
    "no adapter": (["other 0x1d6b 0x0002"], "{%s, %s}" % (ETH0, OLD), 0, [("ETH0", ETH)], ""),
    "no bus": (None, "{%s, %s}" % (OLD, ETH0), 0, [("ETH0", ETH)], ""),
    "adapter without serial number": (["adapter A1 interfaces=1 fault=no_serial"], "{}", 0,
                                      [("RS485-1", usb("0:0"))], ""),
    "not finite number": (["other 0x1d6b 0x0002"], '{"n": 1e999, "m": -1e999}', 0,
                          [("n", None), ("m", None)], ""),
    # A failed scan prints no document: it would drop every RS-485 resource.
    "wrong class": (["adapter A1", "adapter B2 fault=class"], "{%s, %s}" % (ETH0, OLD), 1, None,
                    "[ERROR]usb_serial_query: interface class(2) not match desired: 255\r\n"
                    + SCAN_FAILED),
    "open refused": (["adapter A1 fault=open"], "{}", 1, None,
                     "[ERROR]usb_serial_query: libusb_open failed: "
                     "Access denied (insufficient permissions)\r\n" + SCAN_FAILED),
    "bad configuration": (["adapter A1 fault=bad_config"], "{}", 1, None,
                          "[ERROR]usb_serial_query: get usb config descriptor failed: "
                          "Input/Output Error\r\n" + SCAN_FAILED),
    "library cannot start": ("unreachable", "{}", 1, None,
                             "[ERROR]usb_serial_query: init ctx failed: Other error\r\n"
                             + SCAN_FAILED),
    "missing file": ([], None, 1, None, USAGE + "invalid resource config file\r\n"),
    "unparsable file": ([], '{"a": ', 1, None,
                        "load_json_file: cJSON Parse res.conf error before []\r\n" + USAGE
                        + "invalid resource config file\r\n"),
    "array": ([], "[%s]" % "1", 1, None, USAGE + "invalid resource config file\r\n"),
    "string": ([], '"RS485-1"', 1, None, USAGE + "invalid resource config file\r\n"),
}


def pairs(v):
    """Objects as the (key, value) lists that the parse below gives."""
    return [(k, pairs(x)) for k, x in v.items()] if isinstance(v, dict) else v


def run(devices, text, args=None, stdout=subprocess.PIPE):
    with tempfile.TemporaryDirectory(prefix="rs485scan_test.") as tmp:
        tmp = pathlib.Path(tmp)
        if text is not None:
            (tmp / "res.conf").write_text(text)
        env = dict(os.environ, LD_LIBRARY_PATH=str(LIB))
        env.pop("USBSIM_SOCKET", None)
        sim = None
        if devices == "unreachable":
            env["USBSIM_SOCKET"] = str(tmp / "nothing")
        elif devices is not None:
            cmd = [str(BIN / "usbsim"), "--socket", str(tmp / "sock")]
            for d in devices:
                cmd += ["--device", d]
            sim = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            assert sim.stdout.readline() == b"ready\n", "usbsim did not start"
            env["USBSIM_SOCKET"] = str(tmp / "sock")
        try:
            return subprocess.run([PROG, *(["res.conf"] if args is None else args)], cwd=tmp,
                                  stdout=stdout, stderr=subprocess.PIPE, env=env, timeout=60)
        finally:
            if sim:
                sim.stdin.close()
                sim.wait(timeout=10)


@pytest.mark.parametrize("name", list(CASES))
def test_rs485scan(name):
    devices, text, status, members, stderr = CASES[name]
    res = run(devices, text)
    err = res.stderr.decode()
    if devices == "unreachable":
        # The stand-in says itself that it found no simulator.
        err = err[err.index("[ERROR]"):]
    assert err == stderr
    assert res.returncode == status
    if members is None:
        assert res.stdout == b""
    else:
        assert res.stdout.endswith(b"}\r\n")
        doc = json.loads(res.stdout, object_pairs_hook=lambda p: p)
        assert doc == [(k, pairs(v)) for k, v in members]


def test_document_is_printed_formatted():
    res = run(["adapter A1 interfaces=1"], '{"ETH0":{"type":"ETH","ifname":"eth0"},"n":[1,2.5]}')
    assert res.returncode == 0
    assert res.stdout.decode() == (
        '{\n\t"ETH0":\t{\n\t\t"type":\t"ETH",\n\t\t"ifname":\t"eth0"\n\t},\n'
        '\t"n":\t[1, 2.500000000000000e+00],\n'
        '\t"RS485-1":\t{\n\t\t"type":\t"USB",\n\t\t"ifname":\t"0:0"\n\t}\n}\r\n')


@pytest.mark.parametrize("args", [[], ["a", "b"]])
def test_usage(args):
    res = run([], "{}", args=args)
    assert (res.returncode, res.stdout, res.stderr.decode()) == (1, b"", USAGE)


def test_closed_output():
    r, w = os.pipe()
    os.close(r)
    try:
        res = run(["adapter A1"], "{}", stdout=w)
    finally:
        os.close(w)
    assert res.returncode == 1
    assert res.stderr.decode() == "write standard output failed: Broken pipe\r\n"
