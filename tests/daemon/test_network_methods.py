"""The network module's management methods on a running routerd with DUMMY
ports and static routes."""

import pytest

PORTS = [
    {"enable": True, "net_num": 1, "dl_type": "DUMMY"},
    {"enable": False, "net_num": 50, "dl_type": "DUMMY"},
    {"enable": True, "net_num": 2, "dl_type": "DUMMY"},
]
NETWORK = {
    "port": PORTS,
    "route_table": [{"dnet": 7, "out_port": 1, "next_hop": "5"},
                    {"dnet": 8, "out_port": 1, "next_hop": "0x05"},
                    {"dnet": 9, "out_port": 0, "next_hop": "3"}],
    "relayfwrule": "svc == 12 && dnet == 5",
    "gbfwrule": "0xFF",
}


@pytest.fixture
def router(routerd):
    return routerd(network=NETWORK)


def test_read_route_table_lists_ports_hops_and_routes(router):
    with router.connect() as c:
        text = c.request_json_text({"method": "read route table"})
    # protected for 60 s after learning, ttl unknown (255): 2 + 4 * 255
    assert text == "[5,[1,3,[3,[9,1022]]],[2,3,[5,[7,1022],[8,1022]]]]"


def test_read_route_table_of_two_plain_ports(routerd):
    d = routerd(network={"port": [PORTS[0], PORTS[2]]})
    with d.connect() as c:
        assert c.request_json_text({"method": "read route table"}) == "[2,[1,3],[2,3]]"


def test_get_port_mib(router):
    assert router.request({"method": "get port mib", "port_id": 1, "clear": True}) == {
        "result": {"tx_all": 0, "tx_ok": 0, "rx_all": 0, "rx_ok": 0, "net_num": 2, "net_num_quality": 3}}
    assert router.request({"method": "get port mib", "port_id": 2, "clear": False}) == {
        "error_code": -1, "reason": "invalid port id"}
    assert router.request({"method": "get port mib", "port_id": 0}) == {
        "error_code": -2, "reason": "invalid clear"}
    router.wait_log("[ERROR]network_get_port_mib: parse port id failed")
    router.wait_log("[ERROR]network_get_port_mib: parse clear failed")


def test_query_route(router):
    assert router.request({"method": "query route", "net": 2}) == {
        "result": {"port_id": 1, "net_num_quality": 3}}
    assert router.request({"method": "query route", "net": 7}) == {
        "result": {"port_id": 1, "next_hop": "5", "busy": False, "protect": True, "ttl": 255}}
    # An unknown network: no route yet, a search starts (the table shows no new route).
    assert router.request({"method": "query route", "net": 300}) == {"result": {}}
    assert router.request({"method": "query route", "net": 65535}) == {
        "error_code": -1, "reason": "parse network number failed"}
    with router.connect() as c:
        assert c.request_json_text({"method": "read route table"}).startswith("[5,")


def test_get_fw_mib(router):
    assert router.request({"method": "get fw mib", "choice": "gb", "clear": True}) == {
        "result": {"log_count": 0, "log": []}}
    assert router.request({"method": "get fw mib", "choice": "relay", "clear": False}) == {
        "result": {"log_count": 0, "log": []}}
    assert router.request({"method": "get fw mib", "choice": "x", "clear": False}) == {
        "error_code": -3, "reason": "unknown choice"}
    assert router.request({"method": "get fw mib", "clear": False}) == {
        "error_code": -2, "reason": "invalid choice"}
    assert router.request({"method": "get fw mib", "choice": "gb"}) == {
        "error_code": -1, "reason": "invalid clear"}


def test_methods_are_listed(router):
    names = router.request({"method": "list method"})["result"]
    for m in ("get port mib", "get fw mib", "query route", "read route table"):
        assert names.count(m) == 1


def test_single_port_device(routerd):
    d = routerd(network={"port": [{"enable": True, "net_num": 5, "dl_type": "DUMMY"}]})
    d.wait_log("[WARN]route_port_create: net_num(5) is ignored while only one port is present")
    with d.connect() as c:
        assert c.request_json_text({"method": "read route table"}) == "[0,[0,3]]"
    assert d.request({"method": "query route", "net": 5}) == {"result": {}}
