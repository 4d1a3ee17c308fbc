"""The JSON management service of the real daemon: built-in methods, error
replies, and what closes a connection."""

import json

import pytest

from routerd_harness import SERVICE_JSON, MAX_BODY, frame, json_body


def test_list_method_names_each_method_once(routerd):
    d = routerd()
    reply = d.request({"method": "list method"})
    assert sorted(reply["result"]) == ["echo", "get cfg changing", "get cfg status", "get fw mib",
                                       "get mapping mib", "get port mib", "list method", "port capture start/stop",
                                       "port capture summary", "query route", "read route table",
                                       "read/write object"]


def test_echo_returns_the_request_as_printed(routerd):
    d = routerd()
    # Duplicate keys stay in order; numbers come back in the printer's forms.
    request = ('{"method":"echo","a":1,"a":"x","n":[1.0,0.5,1e300,123456789012,9007199254740993,-7],'
               '"s":"\\u00e9\\n\\"\\/\\ud83d\\ude00","o":{},"e":[],"t":true,"f":false,"z":null}')
    expected = ('{"method":"echo","a":1,"a":"x","n":[1,5.000000000000000e-01,1.000000000000000e+300,'
                '123456789012,9.007199254740992e+15,-7],"s":"\u00e9\\n\\"/\U0001F600","o":{},"e":[],'
                '"t":true,"f":false,"z":null}')
    with d.connect() as c:
        assert c.request_json_text(request) == expected


@pytest.mark.parametrize("request_text, reason, log", [
    ("[1,2]", "bad request", "[WARN]json_service_connect_handler: invalid request type(5)"),
    ('"echo"', "bad request", "invalid request type(4)"),
    ('{"method":1}', "bad method", "[WARN]json_service_connect_handler: get method item failed"),
    ('{"x":"echo"}', "bad method", "get method item failed"),
    ('{"method":"no such method"}', "unknown method", "[WARN]json_service_connect_handler: invalid method(no such method)"),
])
def test_bad_requests_get_an_error_reply_and_keep_the_connection(routerd, request_text, reason, log):
    d = routerd()
    with d.connect() as c:
        assert c.request_json_text(request_text) == '{"error_code":-1,"reason":"%s"}' % reason
        d.wait_log(log)
        assert c.request_json({"method": "echo", "k": 2}) == {"method": "echo", "k": 2}


@pytest.mark.parametrize("body, log", [
    (b'{"method":"echo"}', "[WARN]json_service_connect_handler: request should be null terminated"),
    (b'{"method":\0', "[WARN]json_service_connect_handler: cJSON Parse failed"),
    (b"\0", "cJSON Parse failed"),
    # Escapes that are not JSON's and numbers no reader could print back.
    *((b'{"method":"echo","x":%s}\0' % bad, "cJSON Parse failed")
      for bad in (rb'"\uZZZZ"', rb'"\u12"', rb'"\ud83d"', rb'"\ud83dx"', rb'"\ude00"',
                  rb'"\ud83d\u0041"', rb'"\q"', b"1e400", b"-1e400", b"9" * 400)),
])
def test_unparsable_bodies_close_the_connection(routerd, body, log):
    d = routerd()
    with d.connect() as c:
        c.send_frame(SERVICE_JSON, body)
        c.expect_closed()
    d.wait_log(log)
    assert d.request({"method": "echo"}) == {"method": "echo"}


def test_of_duplicate_keys_the_last_counts(routerd):
    d = routerd()
    with d.connect() as c:
        # The request is echoed whole, both members in order.
        assert c.request_json_text('{"method":"list method","method":"echo"}') == \
            '{"method":"list method","method":"echo"}'


def test_two_requests_in_one_write_are_answered_in_order(routerd):
    d = routerd()
    with d.connect() as c:
        c.send_raw(frame(SERVICE_JSON, json_body({"method": "echo", "i": 1})) +
                   frame(SERVICE_JSON, json_body({"method": "echo", "i": 2})))
        for i in (1, 2):
            service, body = c.recv_frame()
            assert service == SERVICE_JSON and json.loads(body[:-1]) == {"method": "echo", "i": i}


def _echo_of_size(n: int) -> bytes:
    """A compact echo request whose body (text + NUL) is exactly n bytes."""
    head, tail = b'{"method":"echo","x":"', b'"}'
    return head + b"y" * (n - 1 - len(head) - len(tail)) + tail


def test_largest_echo_read_slowly_then_next_request(routerd):
    d = routerd()
    text = _echo_of_size(MAX_BODY)
    with d.connect() as c:
        # The reply is larger than the connection's socket buffer: the daemon
        # finishes it as the reader makes room.
        assert c.request_json_text(text, chunk=2048, pause=0.002) == text.decode()
        assert c.request_json({"method": "echo"}) == {"method": "echo"}


def test_body_one_over_the_limit_closes(routerd):
    d = routerd()
    with d.connect() as c:
        c.send_frame(SERVICE_JSON, b"", length=MAX_BODY + 1)
        c.expect_closed()
    d.wait_log("[WARN]socket_read_handler: data_len(65537) is too long")
