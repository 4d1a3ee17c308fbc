// JSON management service (service type 0): a request body is the text of
// one JSON object and a NUL; its "method" names a registered handler, whose
// reply object is sent back printed compactly with its NUL. The service
// itself answers "list method" and "echo".
#pragma once

#include "platform/connect_mng.h"
#include "platform/json.h"
#include "platform/list.h"

// A method: returns the reply object (the service sends and frees it), or
// none when it has put a reply text (with its NUL counted in len) into
// conn->data, replied or dropped itself, or will reply later with
// connect_mng_echo. The request is freed when it returns.
using jserv_handler_t = json_item_t *(*)(connect_info_t *conn, json_item_t *request) noexcept;

// A registered method (name not copied: a constant text).
struct jserv_method_t {
  hlist_node_t node;
  const char *name;
  jserv_handler_t handler;
};

// Sets up the method table, attaches the service and registers its own
// methods; 0 or negative. A second call returns 0.
[[nodiscard]] int json_service_init() noexcept;
// Detaches the service and frees every method.
void json_service_exit() noexcept;
// 0; -22 without name or handler; -12 without memory. A name already
// registered keeps its record and takes the new handler (with a warning).
[[nodiscard]] int json_service_register(const char *name, jserv_handler_t handler) noexcept;
void json_service_unregister(const char *name) noexcept;

// {"error_code": code, "reason": reason}, or none without memory.
[[nodiscard]] json_item_t *jserv_error_reply(int code, const char *reason) noexcept;
