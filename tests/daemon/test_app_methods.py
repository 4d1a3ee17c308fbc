"""The application layer's management methods on a running routerd with
DUMMY ports: the change reports and their acknowledgement, the two change
bitmaps, and "read/write object"'s refusals."""

import pytest

NETWORK = {"port": [{"enable": True, "net_num": n, "dl_type": "DUMMY"} for n in (1, 2, 3)]}
APP = {"default_device": {"instance": 9, "name": "r"}, "apdu_timeout": 3000, "apdu_retries": 2}
DEVICE_0 = {"instance": 9, "restart": False, "tsm": {"apdu_timeout": 3000, "apdu_retries": 2}, "device_idx": 0}


@pytest.fixture
def router(routerd):
    return routerd(network=NETWORK, app=APP)


def test_get_cfg_changing_reports_devices_and_ports(router):
    assert router.request({"method": "get cfg changing"}) == {"result": {}}
    assert router.request({"method": "get cfg changing", "app": [0]}) == {"result": {"app": [DEVICE_0]}}
    reply = router.request({"method": "get cfg changing", "app": [0, 0], "network": [2, 0]})
    assert reply["result"]["app"] == [DEVICE_0, DEVICE_0]
    assert [p["port_id"] for p in reply["result"]["network"]] == [2, 0]
    assert reply["result"]["network"][0]["net_num"] == 3


CHANGING_ERRORS = [
    ({"app": 0}, -1, "invalid app request item", "[WARN]jserv_get_cfg_changing: app should be array"),
    ({"app": ["x"]}, -2, "invalid item in app", "[WARN]jserv_get_cfg_changing: invalid item in app"),
    ({"app": [0, 300]}, -3, "item in app out of range", "[WARN]jserv_get_cfg_changing: device_id(300) out of range"),
    ({"app": [-1]}, -3, "item in app out of range", "device_id(-1) out of range"),
    ({"network": {}}, -5, "invalid network request item", "[WARN]jserv_get_cfg_changing: network should be array"),
    ({"network": ["x"]}, -6, "invalid item in network", "[WARN]jserv_get_cfg_changing: invalid item in network"),
    ({"network": [99]}, -7, "invalid item in network", "[WARN]jserv_get_cfg_changing: port_id(99) out of range"),
    ({"app": [0], "network": [3]}, -7, "invalid item in network", "port_id(3) out of range"),
]


@pytest.mark.parametrize("req, code, reason, line", CHANGING_ERRORS, ids=[str(c[0]) for c in CHANGING_ERRORS])
def test_get_cfg_changing_errors(router, req, code, reason, line):
    assert router.request({"method": "get cfg changing", **req}) == {"error_code": code, "reason": reason}
    router.wait_log(line)


def test_get_cfg_status_shows_both_bitmaps(router):
    assert router.request({"method": "get cfg status", "app": [0]}) == {
        "result": {"app": [0] * 8, "network": [0] * 8}}


READWRITE_ERRORS = [
    ({"object": 5}, -4, "invalid object", "[ERROR]jserv_readwrite_object: invalid object"),
    ({"object": "ai"}, -4, "invalid object", None),
    ({"object": "ai3x"}, -4, "invalid object", None),
    ({"object": "xx3"}, -4, "invalid object", None),
    ({"object": "AI2147483647"}, -4, "invalid object", None),
    ({"object": "AI99999999999"}, -4, "invalid object", None),
    ({"object": "AI4194304"}, -4, "object instance overflow", "[ERROR]jserv_readwrite_object: object instance overflow"),
    ({"object": "AI-1"}, -4, "object instance overflow", None),
    ({"object": "ai3"}, -5, "object not found", "[ERROR]jserv_readwrite_object: object not found"),
    ({"object": "PV1", "write": {"value": 1}}, -5, "object not found", None),
]


@pytest.mark.parametrize("req, code, reason, line", READWRITE_ERRORS, ids=[str(c[0]) for c in READWRITE_ERRORS])
def test_readwrite_object_refusals(router, req, code, reason, line):
    assert router.request({"method": "read/write object", **req}) == {"error_code": code, "reason": reason}
    if line:
        router.wait_log(line)


def test_methods_are_listed(router):
    names = router.request({"method": "list method"})["result"]
    for m in ("get cfg changing", "get cfg status", "read/write object"):
        assert names.count(m) == 1
