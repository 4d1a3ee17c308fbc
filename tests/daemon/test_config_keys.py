"""Every key of the README's configuration reference, given a wrong value,
makes routerd print the line that the reference gives for it: an ERROR line
and exit status 69, or a WARN (INFO) line and a daemon that keeps running.
The expected line is read from the README row itself, so the reference and
the daemon cannot drift apart; the table below must name every documented key."""

import re

import pytest

from ports import free_port
from routerd_harness import src_dir
from usbsim_line import Usbsim

DELETE = object()  # as a value: the key is taken out

ETH_HEADING = 'network.conf: Ethernet port ("ETH"), TCP datalink ("BTCP"), MS/TP ("MSTP"), others'
# Reference tables by (heading, the first line of the paragraph above the table).
TABLES = {
    ("network.conf", ""): "network",
    ("network.conf: every port", ""): "port",
    ('network.conf: BACnet/IP port ("BIP")', ""): "bip",
    ('"bbmd"', ""): "bbmd",
    ('"fd_client"', ""): "fd_client",
    (ETH_HEADING, "An Ethernet port"): "eth",
    (ETH_HEADING, "A TCP-datalink port"): "btcp",
    (ETH_HEADING, "An MS/TP port"): "mstp",
    (ETH_HEADING, "Its `\"proxy\"` object"): "proxy",
    ("app.conf", ""): "app",
    ("app.conf", '`"default_device"`'): "default_device",
    ('"mappings": "modbus_master"', "A master"): "mb_master",
    ('"mappings": "modbus_master"', "A slave"): "mb_slave",
    ('"mappings": "modbus_master"', "A point"): "mb_point",
    ('"mappings": "free_client"', '`{"script"'): "fc",
    ('"mappings": "free_client"', "A bus"): "fc_bus",
    ('"mappings": "free_client"', "A device"): "fc_device",
    ('"mappings": "free_client"', "A point"): "fc_point",
}

MV = {"object_type": "MV", "data_type": DELETE, "state_values": [0, 1], "state_texts": ["off", "on"]}
SERIAL = {"serial": True}

# (table, key, wrong value, which message of the row's "when wrong" cell, changes made first)
ROWS = [
    ("network", "port", [], 0, {}),
    ("network", "route_table", 5, 0, {}),
    ("network", "max_routable_cache_time", 10, 0, {}),
    ("network", "relayfwrule", 5, 0, {}),
    ("network", "gbfwrule", "1 +", 1, {}),
    ("port", "enable", "yes", 0, {}),
    ("port", "net_num", 70000, 1, {}),
    ("port", "dl_type", "XYZ", 0, {}),
    ("port", "capture_size", -1, 1, {}),
    ("bip", "resource_name", "nope", 1, {}),
    ("bip", "udp_port", 80, 0, {}),
    ("bip", "allow_type_unmatch", 1, 0, {}),
    ("bip", "bbmd", 5, 0, {}),
    ("bip", "fd_client", 5, 0, {}),
    ("bip", "buggy_bcast", "x", 0, {}),
    ("bbmd", "NAT", 5, 0, {}),
    ("bbmd", "router_broadcast", 1, 0, {}),
    ("bbmd", "multi_bbmd", 1, 0, {}),
    ("bbmd", "accept_bdt_push", 1, 0, {}),
    ("bbmd", "accept_fd_reg", 1, 0, {}),
    ("bbmd", "BDT", ["1.2.3"], 1, {}),
    ("bbmd", "push_interval", 5, 0, {}),
    ("fd_client", "dst_bbmd", DELETE, 0, {}),
    ("fd_client", "ttl", 5, 0, {}),
    ("fd_client", "register_interval", 1000, 0, {}),
    ("eth", "resource_name", DELETE, 0, {}),
    ("btcp", "listen", 5, 0, {}),
    ("btcp", "connect", 5, 0, {"listen": DELETE}),
    ("btcp", "this_station", 300, 1, {}),
    ("mstp", "resource_name", "lo", 1, {}),
    ("mstp", "baudrate", 1234, 0, {}),
    ("mstp", "this_station", DELETE, 0, {}),
    ("mstp", "max_master", 200, 0, {}),
    ("mstp", "max_info_frames", 0, 0, {}),
    ("mstp", "usage_timeout", 50, 0, {}),
    ("mstp", "reply_timeout", 400, 0, {}),
    ("mstp", "extended_frame", 1, 0, {}),
    ("mstp", "inv_polarity", "x", 0, {}),
    ("mstp", "auto_baudrate", "x", 0, {}),
    ("mstp", "fast_reply_mst", -1, 0, {}),
    ("mstp", "fast_reply_slv", -1, 0, {}),
    ("mstp", "fast_poll", -1, 0, {}),
    ("mstp", "fair_frames", 1, 0, {}),
    ("mstp", "fast_nodes", [300], 0, {}),
    ("mstp", "packet_life", 100, 0, {}),
    ("mstp", "proxy", 5, 0, {}),
    ("proxy", "enable", 1, 0, {}),
    ("proxy", "auto_discovery", 1, 0, {}),
    ("proxy", "discovery_nodes", [300], 0, {}),
    ("proxy", "manual_binding", ["x"], 0, {}),
    ("proxy", "scan_interval", "x", 0, {}),
    ("app", "default_device", 5, 0, {}),
    ("app", "apdu_timeout", 100, 0, {}),
    ("app", "apdu_retries", 20, 0, {}),
    ("app", "tsm_max_peer", 10, 0, {}),
    ("app", "tsm_max_invoker", 10000, 0, {}),
    ("app", "tsm_max_buf_size", 100, 0, {}),
    ("app", "address_cache_ttl", 10, 0, {}),
    ("app", "address_cache_size", 100000, 0, {}),
    ("app", "cov_notify_max_average", 100, 0, {}),
    ("app", "cov_notify_max_burst", 1000, 0, {}),
    ("app", "name_delimiter", "A", 0, {}),
    ("app", "mappings", 5, 0, {}),
    ("default_device", "instance", 5000000, 0, {}),
    ("default_device", "name", 5, 0, {}),
    ("default_device", "description", 5, 0, {}),
    ("default_device", "password", "secret", 0, {}),
    ("mb_master", "enable", 1, 0, {}),
    ("mb_master", "name", DELETE, 0, {}),
    ("mb_master", "server", "1.2.3", 0, {}),
    ("mb_master", "resource", "nope", 0, {}),
    ("mb_master", "connect_timeout", 0, 0, {}),
    ("mb_master", "reconnect_interval", 100000, 0, {}),
    ("mb_master", "keepalive", 400000, 0, {}),
    ("mb_master", "slaves", 5, 0, {}),
    ("mb_slave", "enable", 1, 0, {}),
    ("mb_slave", "name", DELETE, 0, {}),
    ("mb_slave", "description", 5, 0, {}),
    ("mb_slave", "instance", 1500, 0, {}),
    ("mb_slave", "station", 300, 0, {}),
    ("mb_slave", "update_ms", 0, 0, {}),
    ("mb_slave", "offline_ms", 10, 0, {}),
    ("mb_slave", "timeout_ms", 20000, 0, {}),
    ("mb_slave", "group_reg", 200, 0, {}),
    ("mb_slave", "unused_reg", 200, 0, {}),
    ("mb_slave", "group_bit", 3000, 0, {}),
    ("mb_slave", "unused_bit", 3000, 0, {}),
    ("mb_slave", "single_write_coil", 1, 0, {}),
    ("mb_slave", "single_write_reg", 1, 0, {}),
    ("mb_slave", "coil_fr_discrete", 1, 0, {}),
    ("mb_slave", "holding_fr_input", 1, 0, {}),
    ("mb_slave", "byte_reverse", 1, 0, {}),
    ("mb_slave", "integer_byte_reverse", 1, 0, {}),
    ("mb_slave", "integer_little_endian", 1, 0, {}),
    ("mb_slave", "float_byte_reverse", 1, 0, {}),
    ("mb_slave", "float_little_endian", 1, 0, {}),
    ("mb_slave", "baudrate", 100, 0, SERIAL),
    ("mb_slave", "parity", "mark", 0, SERIAL),
    ("mb_slave", "ascii", 1, 0, SERIAL),
    ("mb_slave", "leading_ms", 5000, 0, SERIAL),
    ("mb_slave", "intframe_ms", 5000, 0, {**SERIAL, "ascii": True}),
    ("mb_slave", "points", [], 0, {}),
    ("mb_point", "enable", 1, 0, {}),
    ("mb_point", "name", DELETE, 0, {}),
    ("mb_point", "description", 5, 0, {}),
    ("mb_point", "instance", 1000, 0, {}),
    ("mb_point", "object_type", "XY", 0, {}),
    ("mb_point", "address_type", "foo", 0, {}),
    ("mb_point", "address", 70000, 0, {}),
    ("mb_point", "data_type", "u8", 0, {}),
    ("mb_point", "bit_offset", 20, 0, {}),
    ("mb_point", "bit_len", 20, 0, MV),
    ("mb_point", "scale", 0, 0, {}),
    ("mb_point", "offset", "x", 0, {}),
    ("mb_point", "cov_increment", "x", 0, {}),
    ("mb_point", "unit", 70000, 0, {}),
    ("mb_point", "script", "nope", 0, {"data_type": "o16"}),
    ("mb_point", "reg_num", 3, 0, MV),
    ("mb_point", "state_values", DELETE, 0, MV),
    ("mb_point", "state_texts", ["off"], 0, MV),
    ("mb_point", "polarity", 1, 0, {"object_type": "BI", "address_type": "discrete", "data_type": DELETE}),
    ("mb_point", "output_tolerance", 1, 0, {"object_type": "AO"}),
    ("mb_point", "write_only", True, 0, {"object_type": "AO", "output_tolerance": True}),
    ("fc", "script", 5, 0, {}),
    ("fc", "fcbus", 5, 0, {}),
    ("fc_bus", "enable", 1, 0, {}),
    ("fc_bus", "name", DELETE, 0, {}),
    ("fc_bus", "type", 3, 0, {}),
    ("fc_bus", "server", "1.2.3", 0, {}),
    ("fc_bus", "reconnect_interval", 50, 0, {}),
    ("fc_bus", "resource", "nope", 0, SERIAL),
    ("fc_bus", "baudrate", 100, 0, SERIAL),
    ("fc_bus", "frame_ms", "x", 0, SERIAL),
    ("fc_bus", "bit7", 1, 0, SERIAL),
    ("fc_bus", "parity", "mark", 0, SERIAL),
    ("fc_bus", "tag", DELETE, 0, {}),
    ("fc_bus", "script", "nope", 0, {}),
    ("fc_bus", "fcdevices", 5, 0, {}),
    ("fc_device", "enable", 1, 0, {}),
    ("fc_device", "name", DELETE, 0, {}),
    ("fc_device", "description", 5, 0, {}),
    ("fc_device", "instance", 1500, 0, {}),
    ("fc_device", "tag", DELETE, 0, {}),
    ("fc_device", "fcpoints", [], 0, {}),
    ("fc_point", "enable", 1, 0, {}),
    ("fc_point", "name", DELETE, 0, {}),
    ("fc_point", "description", 5, 0, {}),
    ("fc_point", "instance", 1000, 0, {}),
    ("fc_point", "tag", DELETE, 0, {}),
    ("fc_point", "object_type", "XY", 0, {}),
    ("fc_point", "value_type", 5, 0, {"object_type": "AV"}),
    ("fc_point", "polarity", 1, 0, {"object_type": "BI"}),
    ("fc_point", "state_texts", ["off"], 0, {"object_type": "BI"}),
    ("fc_point", "cov_increment", "x", 0, {}),
    ("fc_point", "unit", 70000, 0, {}),
]

IDLE_SCRIPT = "local function idle(bus) orvel.timer(nil, 60000, idle) end\nreturn 3, idle\n"
RESOURCE = {"lo": {"type": "ETH", "ifname": "lo"}, "rs485": {"type": "USB", "ifname": "0:0"}}


def reference():
    """{table: {key: its "when wrong" cell}} of the README's configuration reference."""
    text = (src_dir() / "README.md").read_text()
    text = text[text.index("\n## Configuration reference\n"):]
    text = text[:text.index("\n## ", 1)]
    tables, heading, above, current, fresh = {}, None, "", None, True
    for line in text.splitlines():
        if not line:
            fresh = True
        elif line.startswith("#"):
            heading, above, current = line.lstrip("#").strip(), "", None
        elif line.startswith("| key |"):
            name = next((t for (h, a), t in TABLES.items()
                         if heading == h and (above.startswith(a) if a else above == "")), None)
            assert name, f"a reference table the test does not know: {heading!r} / {above!r}"
            current = tables.setdefault(name, {})
        elif line.startswith('| "') and current is not None:
            cells = [c.strip() for c in line.strip("|").split(" | ")]
            current[cells[0].strip('"')] = cells[-1]
        elif not line.startswith("|"):
            # A table belongs to the first line of the paragraph above it.
            if fresh:
                above, fresh = line, False
            current = None
    return tables


def expected(cell, n):
    """The level and a regex of the n-th complete message of a "when wrong" cell."""
    found, level = [], None
    for m in re.finditer(r'\b(ERROR|WARN|INFO)\b|"((?:[^"\\]|\\.)*)"', cell):
        if m.group(1):
            level = m.group(1)
        elif "..." not in m.group(2):
            found.append((level, m.group(2)))
    level, text = found[n]
    pattern = re.escape(text.replace("\\|", "|"))
    pattern = re.sub(r"%(?:l?l?[dufi]|s)", ".*?", pattern)
    return level, re.compile(rf"^\[{level}\][\w.]*(?::|,) {pattern}\s*$")


def _set(obj, key, value):
    if value is DELETE:
        obj.pop(key, None)
    else:
        obj[key] = value


def configs(table, key, value, changes, tcp):
    """(network, app, mstp) with the wrong value in place; mstp: the port needs an adapter."""
    udp = free_port()
    bip = {"enable": True, "net_num": 1, "dl_type": "BIP", "resource_name": "lo", "udp_port": udp}
    network = {"port": [bip]}
    app = {"default_device": {"instance": 260001, "name": "keys"}}
    changes = dict(changes)
    serial = changes.pop("serial", False)
    target = {"network": network, "port": bip, "bip": bip, "app": app, "default_device": app["default_device"]}
    if table == "bbmd":
        target[table] = bip["bbmd"] = {"BDT": [], "router_broadcast": False, "accept_fd_reg": True,
                                       "accept_bdt_push": True, "push_interval": 0}
    elif table == "fd_client":
        target[table] = bip["fd_client"] = {"dst_bbmd": "127.0.0.1:47808", "ttl": 100, "register_interval": 50}
    elif table in ("eth", "btcp", "mstp", "proxy"):
        port = {"enable": True, "net_num": 2, "dl_type": table.upper() if table != "proxy" else "MSTP"}
        if table == "eth":
            port["resource_name"] = "lo"
        elif table == "btcp":
            port.update({"listen": f"127.0.0.1:{tcp}", "this_station": 1})
        else:
            port.update({"resource_name": "rs485", "baudrate": 38400, "this_station": 3, "max_master": 15,
                         "proxy": {"enable": True}})
        network["port"].append(port)
        target[table] = port["proxy"] if table == "proxy" else port
    elif table.startswith("mb_"):
        point = {"name": "p", "instance": 1, "object_type": "AI", "address_type": "holding", "address": 0,
                 "data_type": "u16"}
        slave = {"name": "s", "instance": 1000, "station": 1, "update_ms": 1000, "points": [point]}
        master = {"name": "m", "server": f"127.0.0.1:{tcp}", "slaves": [slave]}
        if serial:
            master = {"name": "m", "resource": "rs485", "slaves": [slave]}
            slave["baudrate"] = 9600
        app["mappings"] = {"modbus_master": {"script": {}, "master": [master]}}
        target.update(mb_master=master, mb_slave=slave, mb_point=point)
    elif table.startswith("fc"):
        point = {"name": "p", "instance": 0, "tag": "t", "object_type": "AI"}
        device = {"name": "d", "instance": 1000, "tag": "t", "fcpoints": [point]}
        bus = {"name": "b", "type": 2, "server": f"127.0.0.1:{tcp}", "tag": "t", "script": "s",
               "fcdevices": [device]}
        if serial:
            bus = {"name": "b", "type": 1, "resource": "rs485", "baudrate": 9600, "frame_ms": 5, "bit7": False,
                   "parity": "none", "tag": "t", "script": "s", "fcdevices": [device]}
        module = {"script": {"s": IDLE_SCRIPT}, "fcbus": [bus]}
        app["mappings"] = {"free_client": module}
        target.update(fc=module, fc_bus=bus, fc_device=device, fc_point=point)
    obj = target[table]
    for k, v in changes.items():
        _set(obj, k, v)
    _set(obj, key, value)
    return network, app, table in ("mstp", "proxy"), serial


def test_the_table_names_every_documented_key():
    documented = {(t, k) for t, keys in reference().items() for k in keys}
    tested = {(t, k) for t, k, *_ in ROWS}
    assert documented - tested == set(), "documented keys without a row"
    assert tested - documented == set(), "rows of keys the README does not document"


@pytest.mark.parametrize("table,key,value,n,changes", ROWS, ids=[f"{r[0]}.{r[1]}" for r in ROWS])
def test_a_wrong_value_gives_the_documented_line(routerd, tmp_path, table, key, value, n, changes):
    level, line = expected(reference()[table][key], n)
    network, app, mstp, serial = configs(table, key, value, changes, free_port())
    sim = None
    env = None
    if mstp:
        sim = Usbsim(tmp_path, "L baud=38400 max_master=15", ["adapter A1 engine=mstp line=L"])
        env = sim.env()
    try:
        d = routerd(ready=False, app=app, network=network, resource=RESOURCE, env=env)
        if level == "ERROR":
            assert d.wait_exit(20) == 69, d.lines
            assert any(line.search(s) for s in d.lines), (line.pattern, d.lines)
        else:
            d.wait_log(line, timeout=20)
            if not serial:  # a serial bus without its adapter may fail later
                d.wait_ready()
                d.wait_started()
    finally:
        if sim:
            d.stop()
            sim.close()
