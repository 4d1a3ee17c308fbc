"""Bad arguments to the management methods of a running routerd with two
DUMMY ports, the virtual bus and the capture-control objects: each gets its
error reply, changes nothing, and the daemon answers the next good request
on the same connection."""

import pytest

NETWORK = {"port": [{"enable": True, "net_num": 1, "dl_type": "DUMMY"},
                    {"enable": True, "net_num": 2, "dl_type": "DUMMY"},
                    {"enable": True, "net_num": 3, "dl_type": "VBUS"}]}
APP = {"default_device": {"instance": 9, "name": "r"}, "mappings": {"capture_control": {}}}

# The command object of port 0 (a multi-state value of three states).
COMMAND0 = {"method": "read/write object", "device_instance": 9, "object": "MV1"}


def err(code, reason):
    return {"error_code": code, "reason": reason}


def rw(**write):
    return {**COMMAND0, "write": write}


BAD = [
    ({"method": "get mapping mib"}, err(-1, "invalid name parameter")),
    ({"method": "get mapping mib", "name": 5}, err(-1, "invalid name parameter")),
    ({"method": "get mapping mib", "name": "modbus_master"}, err(-3, "name not found")),
    ({"method": "get mapping mib", "name": "x" * 60000}, err(-3, "name not found")),
    ({"method": "get fw mib", "choice": "relay"}, err(-1, "invalid clear")),
    ({"method": "get fw mib", "choice": "relay", "clear": 1}, err(-1, "invalid clear")),
    ({"method": "get fw mib", "clear": True, "choice": ["relay"]}, err(-2, "invalid choice")),
    ({"method": "get fw mib", "clear": True, "choice": "RELAY"}, err(-3, "unknown choice")),
    ({"method": "query route"}, err(-1, "parse network number failed")),
    ({"method": "query route", "net": 0.5}, err(-1, "parse network number failed")),
    ({"method": "query route", "net": -1}, err(-1, "parse network number failed")),
    ({"method": "query route", "net": "7"}, err(-1, "parse network number failed")),
    ({"method": "query route", "net": 1e300}, err(-1, "parse network number failed")),
    ({"method": "get port mib", "port_id": 3, "clear": False}, err(-1, "invalid port id")),
    ({"method": "get port mib", "port_id": -1, "clear": False}, err(-1, "invalid port id")),
    ({"method": "get port mib", "port_id": 1e300, "clear": False}, err(-1, "invalid port id")),
    ({"method": "get port mib", "port_id": "0", "clear": False}, err(-1, "invalid port id")),
    ({"method": "get port mib", "port_id": 0, "clear": None}, err(-2, "invalid clear")),
    ({"method": "port capture start/stop", "start": True, "size": 65536, "port_id": 2}, err(-2, "not supported")),
    ({"method": "get cfg changing", "app": [-0.5]}, err(-3, "item in app out of range")),
    ({"method": "get cfg changing", "network": [-0.5]}, err(-7, "invalid item in network")),
    ({"method": "read/write object", "object": "MV1"}, err(-1, "invalid device_instance")),
    ({**COMMAND0, "device_instance": "9"}, err(-1, "invalid device_instance")),
    ({**COMMAND0, "device_instance": 4194304}, err(-2, "device_instance over range")),
    ({**COMMAND0, "device_instance": -1}, err(-2, "device_instance over range")),
    ({**COMMAND0, "device_instance": 10}, err(-3, "no such virtual device")),
    ({**COMMAND0, "object": "MV" + "9" * 5000}, err(-4, "invalid object")),
    ({**COMMAND0, "write": 5}, err(-6, "invalid write")),
    (rw(priority="8", value=2), err(-7, "invalid write priority")),
    (rw(priority=0, value=2), err(-8, "write priority over range")),
    (rw(priority=17, value=2), err(-8, "write priority over range")),
    (rw(value=-1), err(-10, "invalid value")),
    (rw(value=1.5), err(-10, "invalid value")),
    (rw(value=4294967296), err(-10, "invalid value")),
    (rw(value="2"), err(-10, "invalid value")),
    (rw(value=0), err(-11, "write failed")),
    (rw(value=4), err(-11, "write failed")),
]


def test_bad_arguments_get_their_error_and_change_nothing(routerd):
    d = routerd(network=NETWORK, app=APP)
    with d.connect() as c:
        before = c.request_json(COMMAND0)
        assert before == {"result": 1}, "Stop&Clean without a capture"
        for request, reply in BAD:
            assert c.request_json(request) == reply, str(request)[:200]
            assert c.request_json({"method": "echo", "n": 1}) == {"method": "echo", "n": 1}
        assert c.request_json(COMMAND0) == before
        # Nothing was acknowledged or started by the refusals.
        assert c.request_json({"method": "port capture summary", "port_id": 0})["result"]["start"] is False
