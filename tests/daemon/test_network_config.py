"""network.conf errors: each fails the start with its line and exit status 69."""

import pytest

P1 = {"enable": True, "net_num": 1, "dl_type": "DUMMY"}
P2 = {"enable": True, "net_num": 2, "dl_type": "DUMMY"}


def two(**extra):
    return {"port": [P1, P2], **extra}


CASES = [
    ({}, -1, ["[ERROR]route_port_create: get port item failed",
              "[ERROR]network_startup: route port init failed(-1)"]),
    ({"port": [3]}, -1, ["[ERROR]route_port_create: invalid port_array[0] item"]),
    ({"port": [{"net_num": 1}]}, -1, ["[ERROR]route_port_create: port_array[0] invalid enable item"]),
    ({"port": [{"enable": True, "dl_type": "DUMMY"}]}, -1,
     ["[ERROR]route_port_create: get port_array[0] net_num failed"]),
    ({"port": [{"enable": True, "net_num": 70000, "dl_type": "DUMMY"}]}, -1,
     ["[ERROR]route_port_create: invalid port_array[0] net_num(70000)"]),
    ({"port": [{"enable": True, "net_num": 1.5, "dl_type": "DUMMY"}]}, -1,
     ["[ERROR]route_port_create: invalid port_array[0] net_num(1)"]),
    ({"port": [{"enable": True, "net_num": 1, "dl_type": "BTCP", "connect": "127.0.0.1:47809",
                "this_station": 1.5}]}, -1,
     ["[ERROR]btcp_port_create: this_station(1.500000) value out of range(0-254)",
      "[ERROR]route_port_create: port_array[0] datalink_create failed"]),
    ({"port": [P1, {"enable": False}, P1]}, -1,
     ["[ERROR]route_port_create: port_array[2] net_num(1) is already present"]),
    ({"port": [{"enable": True, "net_num": 0, "dl_type": "DUMMY"}] * 17}, -1,
     ["[ERROR]route_port_create: too much datalink port"]),
    ({"port": [{"enable": False}]}, -1, ["[ERROR]route_port_create: no port is initialized"]),
    ({"port": [{"enable": True, "net_num": 1, "dl_type": "mstp"}]}, -1,
     ["[ERROR]route_port_create: port_array[0] datalink_create failed"]),
    (two(max_routable_cache_time="60"), -1,
     ["[ERROR]route_startup: max_routable_cache_time should be number",
      "[ERROR]network_startup: route startup failed(-1)"]),
    (two(route_table={}), -1,
     ["[ERROR]route_table_config: invalid route_table item type",
      "[ERROR]network_startup: route config failed(-1)"]),
    (two(route_table=[{"dnet": 7, "out_port": 2, "next_hop": "5"}]), -1,
     ["[ERROR]route_table_config: get entry[0] invalid out_port(2)",
      "[ERROR]route_table_config: invalid out_port(2)"]),
    (two(route_table=[{"dnet": 7, "out_port": 1, "next_hop": "5 "}]), -22,
     ["[ERROR]route_table_config: parse next_hop(5 ) failed",
      "[ERROR]network_startup: route config failed(-22)"]),
    (two(relayfwrule=1), -1, ["[ERROR]network_startup: relayfwrule should be string"]),
    (two(relayfwrule="inport +"), -1,
     ["[ERROR]network_startup: compile relayfwrule failed: Error at line 1, column 9: Expected expression"]),
    (two(gbfwrule="~" * 100 + "svc"), -1, ["[ERROR]network_startup: gbfwrule too deep expression"]),
]


@pytest.mark.parametrize("network, code, lines", CASES)
def test_configuration_error_fails_the_start(routerd, network, code, lines):
    d = routerd(network=network, ready=False)
    assert d.wait_exit() == 69
    out = d.lines
    for line in lines:
        assert line in out, out
    assert out[-1] == f"bacnet start failed({code})"


@pytest.mark.parametrize("value, line", [
    (100, "[INFO]route_startup: too small max_routable_cache_time(100) use 180"),
    (5000, "[INFO]route_startup: too large max_routable_cache_time(5000) use 4095"),
])
def test_cache_time_is_clamped(routerd, value, line):
    d = routerd(network=two(max_routable_cache_time=value))
    d.wait_log(line)


def test_saved_numbers_replace_configured_ones(routerd):
    d = routerd(network={"port": [P1, {"enable": False}, P2], "extra": 1},
                update={"network": [{"net_num": 11}, {"net_num": 12}]})
    d.wait_log("[WARN]network_startup: unknown config item: extra")
    with d.connect() as c:
        assert c.request_json_text({"method": "read route table"}) == "[2,[11,3],[12,3]]"


def test_a_later_module_failing_stops_the_network_cleanly(routerd):
    d = routerd(app=None, network=two(route_table=[{"dnet": 7, "out_port": 1, "next_hop": "5"}],
                                      relayfwrule="dnet == 7", gbfwrule="1"), ready=False)
    assert d.wait_exit() == 69
    out = d.lines
    assert "[INFO]route_update_dynamic_entry: add port(1) to net(7) state(reachable)" in out
    assert "[ERROR]app_startup: read app config failed" in out
    assert out[-1] == "bacnet start failed(-1)"
