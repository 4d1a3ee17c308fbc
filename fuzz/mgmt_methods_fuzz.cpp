// Sends arbitrary arguments to every JSON method of a routerd brought up
// in-process (two plain ports, the virtual bus, the router's device with the
// capture-control objects): the first octet picks the method, the rest is
// the request text, whose "method" is set to it when it parses as an object.
// Every request must be answered with one well-formed reply (a result, a
// negative error code with its reason, the route table text or the echo) or
// dropped, the connection must end when the client closes, and no method may
// add or remove an object.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/app_layer.h"
#include "app/object.h"
#include "fuzz_util.h"
#include "mini_daemon.h"
#include "platform/json.h"

namespace {

constexpr const char *k_methods[] = {
    "list method",       "echo",           "port capture summary", "port capture start/stop",
    "get port mib",      "get fw mib",     "query route",          "read route table",
    "get cfg changing",  "get cfg status", "read/write object",    "get mapping mib",
};
constexpr size_t k_method_count = sizeof k_methods / sizeof k_methods[0];

constexpr const char k_app_conf[] =
    R"({"default_device": {"instance": 7, "name": "router"}, "mappings": {"capture_control": {}}})";

size_t g_objects = 0;

// The request body (with its NUL): the text with "method" put in, or the
// text as it is when it is no object (then *method becomes none: only the
// service itself answers).
std::string _body(const char **method, const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  json_item_t *req = json_parse(text.c_str());
  char *printed = nullptr;
  if (json_is_object(req)) {
    json_delete_item_from_object(req, "method");
    if (json_add_item_to_object(req, "method", json_create_string(*method))) printed = json_print(req);
  }
  if (printed) text = printed;
  else *method = "";
  free(printed);
  json_delete(req);
  text.push_back('\0');
  return text;
}

uint32_t _be32(const uint8_t *p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// One reply body of the method.
void _check_reply(const char *method, const uint8_t *body, uint32_t len) {
  fuzz_check(len > 0 && body[len - 1] == '\0' && memchr(body, '\0', len) == body + len - 1);
  json_item_t *reply = json_parse(reinterpret_cast<const char *>(body));
  fuzz_check(reply != nullptr);
  if (strcmp(method, "read route table") == 0) {
    fuzz_check(json_is_array(reply));
  } else if (strcmp(method, "echo") != 0) {
    fuzz_check(json_is_object(reply));
    const json_item_t *code = json_get_object_item(reply, "error_code");
    if (code) {
      fuzz_check(json_is_number(code) && code->number < 0 && code->number == std::floor(code->number));
      fuzz_check(json_is_string(json_get_object_item(reply, "reason")));
      fuzz_check(json_child_count(reply) == 2);
    } else {
      fuzz_check(json_get_object_item(reply, "result") != nullptr && json_child_count(reply) == 1);
    }
  }
  json_delete(reply);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_stdout();
  mini_daemon_start(mini_daemon_modules_t::both, k_app_conf);
  g_objects = object_count(&default_app_layer);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  const char *method = k_methods[data[0] % k_method_count];
  const std::string body = _body(&method, data + 1, size - 1);
  std::vector<uint8_t> out(8);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(body.size() >> (24 - 8 * i));
  out.insert(out.end(), body.begin(), body.end());

  const int fd = fuzz_connect_mgmt();
  size_t sent = 0;
  bool closed = false;
  std::vector<uint8_t> in;
  uint8_t buf[4096];
  for (int round = 0; !closed; ++round) {
    fuzz_check(round < 100000);  // the daemon neither answered nor closed
    if (sent < out.size()) {
      const ssize_t w = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (w > 0) sent += static_cast<size_t>(w);
      if (w == -1 && errno != EAGAIN) sent = out.size();  // closed by the daemon meanwhile
      if (sent == out.size()) shutdown(fd, SHUT_WR);
    }
    mini_daemon_pump();
    for (;;) {
      const ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r > 0) {
        in.insert(in.end(), buf, buf + r);
        continue;
      }
      closed = r == 0 || errno != EAGAIN;
      break;
    }
  }
  close(fd);
  // At most one reply, whole.
  if (!in.empty()) {
    fuzz_check(in.size() >= 8 && _be32(in.data()) == 0 && _be32(in.data() + 4) == in.size() - 8);
    _check_reply(method, in.data() + 8, static_cast<uint32_t>(in.size() - 8));
  }
  // Searches and other timers move on a second per request.
  (void)tw_advance(tw_default(), 1000 / TW_TICK_MS);
  mini_daemon_pump();
  fuzz_check(connect_mng_count() == 0);
  fuzz_check(object_count(&default_app_layer) == g_objects);
  return 0;
}
