"""portcheck as a program: exact standard output and error, and exit statuses."""
import os
import subprocess

import pytest

PORTCHECK = os.path.join(os.environ.get("ROUTERD_BIN", "build/test/bin"), "portcheck")

RESOURCES = '{"RS485-1": {"type": "USB", "ifname": "0:0"}, "eth0": {"type": "ETH", "ifname": "eth0"}}'
USAGE = "Usage: %s resource_conf_file network_conf_file\r\n" % PORTCHECK


def run(*args, cwd=None):
    p = subprocess.run([PORTCHECK, *args], capture_output=True, cwd=cwd, timeout=30)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


@pytest.fixture
def files(tmp_path):
    def write(name, text):
        path = tmp_path / name
        path.write_bytes(text.encode() if isinstance(text, str) else text)
        return str(path)
    return write


@pytest.mark.parametrize("args", [(), ("one",), ("one", "two", "three")])
def test_wrong_argument_count_prints_usage(args):
    assert run(*args) == (1, "", USAGE)


def test_unreadable_files(files, tmp_path):
    res = files("resource.conf", RESOURCES)
    missing = str(tmp_path / "nothing.conf")
    assert run(missing, res) == (1, "", USAGE + "invalid resource config file: %s\r\n" % missing)
    assert run(res, missing) == (1, "", USAGE + "invalid network config file: %s\r\n" % missing)
    # A file that does not parse is reported by the loader on standard output.
    bad = files("network.conf", '{"port": [1 2]}')
    assert run(res, bad) == (
        1,
        "load_json_file: cJSON Parse %s error before [2]}]\r\n" % bad,
        USAGE + "invalid network config file: %s\r\n" % bad,
    )
    nul = files("nul.conf", b'{"a":\x00}')
    assert run(nul, bad) == (
        1,
        "read_file_to_text: %s terminated at 5 by null byte\r\n" % nul,
        USAGE + "invalid resource config file: %s\r\n" % nul,
    )


def test_ports_with_unknown_resources_are_removed(files):
    res = files("resource.conf", RESOURCES)
    net = files("network.conf", """{
  "port": [
    {"enable": true, "dl_type": "MSTP", "resource_name": "RS485-1", "net_num": 1},
    {"enable": true, "dl_type": "MSTP", "resource_name": "RS485-3", "net_num": 2},
    {"enable": true, "dl_type": "VBUS", "net_num": 3},
    "text",
    {"resource_name": 7, "limit": 1e999},
    {"resource_name": "rs485-1"}
  ],
  "max_routable_cache_time": 0.5
}""")
    rc, out, err = run(res, net)
    assert rc == 0
    assert err == (
        "not found resource_name in port 1 in %s: RS485-3\r\n"
        "invalid port 3 in %s\r\n"
        "invalid resource_name in port 4 in %s\r\n"
        "not found resource_name in port 5 in %s: rs485-1\r\n" % (res, net, net, res))
    assert out == (
        '{\n'
        '\t"port":\t[{\n'
        '\t\t\t"enable":\ttrue,\n'
        '\t\t\t"dl_type":\t"MSTP",\n'
        '\t\t\t"resource_name":\t"RS485-1",\n'
        '\t\t\t"net_num":\t1\n'
        '\t\t}, {\n'
        '\t\t\t"enable":\ttrue,\n'
        '\t\t\t"dl_type":\t"VBUS",\n'
        '\t\t\t"net_num":\t3\n'
        '\t\t}, "text", {\n'
        '\t\t\t"resource_name":\t7,\n'
        '\t\t\t"limit":\tnull\n'
        '\t\t}],\n'
        '\t"max_routable_cache_time":\t5.000000000000000e-01\n'
        '}\r\n')


def test_network_without_port_array_is_printed_unchanged(files):
    res = files("resource.conf", RESOURCES)
    net = files("network.conf", '{"route_table": [], "port": {"a": 1}}')
    assert run(res, net) == (
        0,
        '{\n\t"route_table":\t[],\n\t"port":\t{\n\t\t"a":\t1\n\t}\n}\r\n',
        "invalid port in %s\r\n" % net,
    )


def test_files_beyond_the_daemon_item_limit_are_read(files):
    res = files("resource.conf", RESOURCES)
    net = files("network.conf", '{"port": [], "big": [%s]}' % ",".join(["0"] * 70000))
    rc, out, err = run(res, net)
    assert (rc, err) == (0, "")
    assert out.startswith('{\n\t"port":\t[],\n\t"big":\t[0, 0, ') and out.endswith("0]\n}\r\n")
