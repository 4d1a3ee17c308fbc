// JSON management service: the method table, request parsing and dispatch,
// and the methods "list method" and "echo".
#include "platform/json_service.h"

#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/log.h"
#include "platform/raii.h"

#ifndef LOG_LEVEL_JSON_SERVICE
#define LOG_LEVEL_JSON_SERVICE LOG_LEVEL_DEFAULT
#endif

namespace {

constexpr int k_log_level = LOG_LEVEL_JSON_SERVICE;
constexpr unsigned k_bucket_bits = 6;
constexpr size_t k_buckets = size_t{1} << k_bucket_bits;
constexpr int k_reply_prebuffer = 1024;

struct jserv_table_t {
  pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
  uint8_t initialised = 0;
  uint32_t count = 0;
  hlist_head_t buckets[k_buckets] = {};
};
constinit jserv_table_t g_table;

constexpr uint32_t _method_hash(const char *name) noexcept {
  uint32_t h = 0;
  for (; *name; ++name) h = ((h << 8) | (h >> 24)) + static_cast<unsigned char>(*name);
  return (h * 0x61C88647u) >> (32 - k_bucket_bits);
}
static_assert(_method_hash("") == 0);

// Under the table lock.
jserv_method_t *_find_nolock(const char *name) noexcept {
  for (jserv_method_t *m : hlist_range<&jserv_method_t::node>(&g_table.buckets[_method_hash(name)]))
    if (strcmp(m->name, name) == 0) return m;
  return nullptr;
}

int json_service_table_init() noexcept {
  const int r = pthread_rwlock_init(&g_table.lock, nullptr);
  if (r != 0) {
    LOG_ERROR(k_log_level, "rwlock init failed(%d)", r);
    return -r;
  }
  for (hlist_head_t &b : g_table.buckets) b.first = nullptr;
  g_table.count = 0;
  return 0;
}

// Frees every method record and destroys the lock.
void json_service_table_clear() noexcept {
  {
    rwlock_write_guard lock(&g_table.lock);
    for (hlist_head_t &b : g_table.buckets) {
      for (jserv_method_t *m : hlist_range<&jserv_method_t::node>(&b)) {
        hlist_remove(&m->node);
        delete m;
      }
    }
    g_table.count = 0;
  }
  pthread_rwlock_destroy(&g_table.lock);
}

int json_service_table_add(jserv_method_t *rec) noexcept {
  rwlock_write_guard lock(&g_table.lock);
  if (jserv_method_t *old = _find_nolock(rec->name)) {
    LOG_WARN(k_log_level, "choice %s is already registered", rec->name);
    old->handler = rec->handler;
    delete rec;
    return 0;
  }
  hlist_add_head(&g_table.buckets[_method_hash(rec->name)], &rec->node);
  ++g_table.count;
  return 0;
}

jserv_handler_t _lookup(const char *name) noexcept {
  rwlock_read_guard lock(&g_table.lock);
  const jserv_method_t *m = _find_nolock(name);
  return m ? m->handler : nullptr;
}

json_item_t *jserv_list_method(connect_info_t *conn, json_item_t *) noexcept {
  json_item_t *reply = json_create_object();
  json_item_t *names = json_create_array();
  bool ok = reply && names && json_add_item_to_object_cs(reply, "result", names);
  if (!ok) json_delete(names);
  if (ok) {
    rwlock_read_guard lock(&g_table.lock);
    for (hlist_head_t &b : g_table.buckets) {
      for (const jserv_method_t *m : hlist_range<&jserv_method_t::node>(&b)) {
        json_item_t *s = json_create_string(m->name);
        if (!s || !json_add_item_to_array(names, s)) {
          json_delete(s);
          ok = false;
        }
      }
    }
  }
  if (!ok) {
    LOG_ERROR(k_log_level, "create reply object failed");
    json_delete(reply);
    connect_mng_drop(conn);
    return nullptr;
  }
  return reply;
}

json_item_t *jserv_echo(connect_info_t *, json_item_t *request) noexcept {
  return json_duplicate(request);
}

int json_service_connect_handler(connect_info_t *conn) noexcept {
  if (!conn->data || conn->len == 0) {
    LOG_WARN(k_log_level, "null data in conn");
    connect_mng_drop(conn);
    return 0;
  }
  if (conn->data[conn->len - 1] != '\0') {
    LOG_WARN(k_log_level, "request should be null terminated");
    connect_mng_drop(conn);
    return 0;
  }
  json_item_t *request = json_parse(reinterpret_cast<const char *>(conn->data));
  free(conn->data);
  conn->data = nullptr;
  conn->len = 0;
  if (!request) {
    LOG_WARN(k_log_level, "cJSON Parse failed");
    connect_mng_drop(conn);
    return 0;
  }
  json_item_t *reply = nullptr;
  const char *method = json_get_string(json_get_object_item(request, "method"));
  jserv_handler_t handler = nullptr;
  if (!json_is_object(request)) {
    LOG_WARN(k_log_level, "invalid request type(%d)", static_cast<int>(request->type));
    reply = jserv_error_reply(-1, "bad request");
  } else if (!method) {
    LOG_WARN(k_log_level, "get method item failed");
    reply = jserv_error_reply(-1, "bad method");
  } else if (!(handler = _lookup(method))) {
    LOG_WARN(k_log_level, "invalid method(%s)", method);
    reply = jserv_error_reply(-1, "unknown method");
  } else {
    LOG_DEBUG(k_log_level, "request method(%s)", method);
    reply = handler(conn, request);
  }
  json_delete(request);
  if (!reply && !handler) {  // an error reply that could not be made
    LOG_ERROR(k_log_level, "render reply failed");
    connect_mng_drop(conn);
    return 0;
  }
  if (reply) {
    char *text = json_print_buffered(reply, k_reply_prebuffer, 0);
    json_delete(reply);
    if (!connect_mng_awaits_reply(conn)) {  // the method answered or dropped after all
      free(text);
      return 0;
    }
    if (!text) {
      LOG_ERROR(k_log_level, "render reply failed");
      connect_mng_drop(conn);
      return 0;
    }
    free(conn->data);
    conn->data = reinterpret_cast<uint8_t *>(text);
    conn->len = static_cast<uint32_t>(strlen(text) + 1);
    return connect_mng_echo(conn) < 0 ? 0 : 1;
  }
  // A reply text that the method left in the body.
  if (connect_mng_awaits_reply(conn) && conn->data && conn->len) return connect_mng_echo(conn) < 0 ? 0 : 1;
  return 0;
}

}  // namespace

json_item_t *jserv_error_reply(int code, const char *reason) noexcept {
  json_item_t *reply = json_create_object();
  json_item_t *c = json_create_number(code);
  if (!reply || !c || !json_add_item_to_object_cs(reply, "error_code", c)) {
    json_delete(c);
    json_delete(reply);
    return nullptr;
  }
  json_item_t *r = json_create_string(reason);
  if (!r || !json_add_item_to_object_cs(reply, "reason", r)) {
    json_delete(r);
    json_delete(reply);
    return nullptr;
  }
  return reply;
}

int json_service_register(const char *name, jserv_handler_t handler) noexcept {
  if (!name || !handler) {
    LOG_ERROR(k_log_level, "invalid argument");
    return -EINVAL;
  }
  if (!g_table.initialised) {
    LOG_ERROR(k_log_level, "not initialized");
    return -1;
  }
  auto *rec = new (std::nothrow) jserv_method_t{};
  if (!rec) {
    LOG_ERROR(k_log_level, "malloc failed");
    return -ENOMEM;
  }
  rec->name = name;
  rec->handler = handler;
  return json_service_table_add(rec);
}

void json_service_unregister(const char *name) noexcept {
  if (!name || !g_table.initialised) return;
  rwlock_write_guard lock(&g_table.lock);
  if (jserv_method_t *m = _find_nolock(name)) {
    hlist_remove(&m->node);
    --g_table.count;
    delete m;
  }
}

int json_service_init() noexcept {
  if (g_table.initialised) return 0;
  if (json_service_table_init() < 0) {
    LOG_ERROR(k_log_level, "WEB_SERVICE_TABLE init failed");
    return -1;
  }
  const int r = connect_mng_register(CONNECT_MNG_SERVICE_JSON, json_service_connect_handler);
  if (r < 0) {
    LOG_ERROR(k_log_level, "connect_mng register failed(%d)", r);
    json_service_table_clear();
    return r;
  }
  g_table.initialised = 1;
  (void)json_service_register("list method", jserv_list_method);
  (void)json_service_register("echo", jserv_echo);
  return 0;
}

void json_service_exit() noexcept {
  if (!g_table.initialised) return;
  json_service_unregister("list method");
  connect_mng_unregister(CONNECT_MNG_SERVICE_JSON);
  json_service_table_clear();
  g_table.initialised = 0;
}
