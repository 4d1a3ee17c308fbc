"""Start-up of the real daemon: a good start, and failed starts with their
lines and exit statuses."""

import pytest

from ports import free_port
from routerd_harness import DIRECTORY, FIFO, built_with_scripts


def test_start_with_the_example_configuration(routerd):
    d = routerd()
    assert d.request({"method": "echo"}) == {"method": "echo"}
    assert d.lines.index("[DEBUG]module_mng_init: OK") < d.lines.index("[DEBUG]bacnet_init: OK")
    assert not [line for line in d.lines if line.startswith("[ERROR]")]


def test_broken_update_conf_is_no_error(routerd):
    d = routerd(update="{")
    assert d.request({"method": "echo"}) == {"method": "echo"}
    d.wait_log("load_json_file: cJSON Parse update.conf error before [")


@pytest.mark.parametrize("files, lines", [
    ({"app": None}, [
        "read_file_to_text: open app.conf failed(No such file or directory)",
        "load_json_file: read app.conf failed",
        "[ERROR]app_startup: read app config failed",
    ]),
    ({"app": '{"default_device": '}, [
        "load_json_file: cJSON Parse app.conf error before []",
        "[ERROR]app_startup: read app config failed",
    ]),
    ({"app": [1]}, ["[ERROR]app_startup: app config not json object"]),
    ({"network": None}, [
        "read_file_to_text: open network.conf failed(No such file or directory)",
        "load_json_file: read network.conf failed",
        "[ERROR]network_startup: read network config failed",
    ]),
    ({"network": "port"}, [
        "load_json_file: cJSON Parse network.conf error before [port]",
        "[ERROR]network_startup: read network config failed",
    ]),
])
def test_failed_module_start_exits_69(routerd, files, lines):
    d = routerd(ready=False, **files)
    assert d.wait_exit() == 69
    out = d.lines
    for line in lines:
        assert line in out, out
    module = "app" if "app" in files else "network"
    assert out[-3:] == [f"[ERROR]module_mng_startup: module {module} startup failed(-1)",
                        "[ERROR]platform_start: module manager run failed(-1)",
                        "bacnet start failed(-1)"], out
    assert d.raw_output.endswith(b"\r\nbacnet start failed(-1)\r\n")


def bip_on_lo() -> dict:
    return {"port": [{"enable": True, "net_num": 1, "dl_type": "BIP", "resource_name": "lo",
                      "udp_port": free_port()}]}


@pytest.mark.parametrize("kind, text", [(DIRECTORY, "directory"), (FIFO, "fifo")], ids=["dir", "fifo"])
@pytest.mark.parametrize("name", ["app", "network", "resource", "update"])
def test_configuration_file_that_is_no_regular_file(routerd, name, kind, text):
    # A FIFO that nobody writes must not hold the start up.
    files = {name: kind}
    if name == "resource":
        files["network"] = bip_on_lo()  # a port that looks its resource up
    d = routerd(ready=False, **files)
    refused = f"read_file_to_text: {name}.conf is not a regular file({text})"
    if name == "update":  # optional: the start goes on without it
        d.wait_ready()
        assert d.request({"method": "echo"}) == {"method": "echo"}
        d.wait_log(refused)
        return
    assert d.wait_exit() == 69
    out = d.lines
    assert refused in out, out
    assert f"load_json_file: read {name}.conf failed" in out, out
    assert out[-1] == "bacnet start failed(-1)", out


@pytest.mark.skipif(built_with_scripts(), reason="routerd built with scripts")
@pytest.mark.parametrize("mapping", [
    {"modbus_master": {"script": {"s": "return function() return 1 end"}, "master": []}},
    {"free_client": {"script": {"s": "return 2, function() end"}, "fcbus": []}},
])
def test_a_build_without_scripts_refuses_a_script(routerd, mapping):
    d = routerd(app={"default_device": {"instance": 260001, "name": "gw"}, "mappings": mapping}, ready=False)
    assert d.wait_exit() == 69
    assert "[ERROR]s init: routerd is built without scripts" in d.lines, d.lines
