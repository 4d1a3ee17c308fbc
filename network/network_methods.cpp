// Management methods of the network module: port MIBs, forwarding-rule hits,
// one route, and the whole table as text.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "network/network.h"
#include "network/network_hooks.h"
#include "network/network_log.h"
#include "network/network_relay.h"
#include "network/route.h"
#include "network/route_internal.h"
#include "platform/connect_mng.h"
#include "platform/json_service.h"
#include "platform/log.h"

namespace {

// [MAC bytes as numbers].
json_item_t *_mac_array(const bacnet_address_t &a) noexcept {
  json_item_t *arr = json_create_array();
  const unsigned n = a.mac_len < BACNET_MAC_MAX ? a.mac_len : BACNET_MAC_MAX;
  for (unsigned i = 0; arr != nullptr && i < n; ++i) {
    json_item_t *b = json_create_number(a.mac[i]);
    if (b == nullptr || !json_add_item_to_array(arr, b)) {
      json_delete(b);
      json_delete(arr);
      arr = nullptr;
    }
  }
  return arr;
}

// A handler that cannot make its reply drops the connection.
json_item_t *_drop(connect_info_t *conn, const char *func) noexcept {
  LOG_ERROR_AS(network_log_level, func, "create result object failed");
  connect_mng_drop(conn);
  return nullptr;
}

// {"result": obj}, taking obj.
json_item_t *_result(connect_info_t *conn, const char *func, json_item_t *obj) noexcept {
  json_item_t *root = obj != nullptr ? json_create_object() : nullptr;
  if (root == nullptr || !json_add_or_free(root, "result", obj)) {
    if (root == nullptr) json_delete(obj);
    json_delete(root);
    return _drop(conn, func);
  }
  return root;
}

json_item_t *_error(connect_info_t *conn, const char *func, int code, const char *reason) noexcept {
  json_item_t *r = jserv_error_reply(code, reason);
  return r != nullptr ? r : _drop(conn, func);
}

// ---- table text -------------------------------------------------------------------

// Appends to a text that always keeps room for the brackets still open and
// the NUL, so whatever is cut off, the text stays well formed.
struct table_text_t {
  char *out;
  size_t size;
  size_t len;
  size_t open;  // brackets to close
};

__attribute__((format(printf, 3, 4))) bool _tt_put(table_text_t &t, size_t opens, const char *fmt,
                                                   ...) noexcept {
  char tmp[48];
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(tmp, sizeof tmp, fmt, ap);
  va_end(ap);
  if (n < 0 || t.len + static_cast<size_t>(n) + t.open + opens + 1 > t.size) return false;
  memcpy(t.out + t.len, tmp, static_cast<size_t>(n));
  t.len += static_cast<size_t>(n);
  t.open += opens;
  return true;
}

void _tt_close(table_text_t &t) noexcept {
  t.out[t.len++] = ']';
  --t.open;
}

// A hop's MAC as one unsigned number (its bytes read little-endian).
unsigned long long _hop_mac_number(const route_hop_t *h) noexcept {
  unsigned long long v = 0;
  for (unsigned i = ROUTE_HOP_MAC_MAX; i-- > 0;) v = v << 8 | h->key.mac[i];
  return v;
}

// Checks every entry of a hop first; false when the hop went with its last one.
bool _check_hop(route_hop_t *h, uint32_t now) noexcept {
  for (route_entry_t *e : list_range<&route_entry_t::link>(&h->routes)) {
    bool hop_gone = false;
    if (route_entry_timeout_nolock(e, now, &hop_gone) && hop_gone) return false;
  }
  return true;
}

// The hops of one of a port's lists; false when the text is full.
bool _tt_hops(table_text_t &t, list_link_t *hops, uint32_t now) noexcept {
  for (route_hop_t *h : list_range<&route_hop_t::port_link>(hops)) {
    if (!_check_hop(h, now)) continue;
    if (!_tt_put(t, 1, ",[%llu", _hop_mac_number(h))) return false;
    for (route_entry_t *e : list_range<&route_entry_t::link>(&h->routes)) {
      const route_learned_t &l = e->learned;
      const unsigned code = route_timer_running(e, l.busy, now) * 1u +
                            route_timer_running(e, l.protect, now) * 2u + 4u * l.ttl + 1024u * l.smac_len;
      if (t.size - t.len < 14 || !_tt_put(t, 0, ",[%u,%u]", e->net, code)) break;
    }
    _tt_close(t);
  }
  return true;
}

}  // namespace

// ---- the functions behind the methods ------------------------------------------------

json_item_t *route_get_port_mib(int port_id, bool clear) noexcept {
  datalink_t *p = network_get_port(port_id);
  if (p == nullptr) return nullptr;
  if (clear) p->ops.clear_historics_mib(p);
  json_item_t *mib = p->ops.get_mib(p);
  if (mib == nullptr) return nullptr;
  route_table_lock();
  const uint16_t net = p->net_num;
  const uint8_t quality = p->net_num_quality;
  route_table_unlock();
  if (!json_add_number(mib, "net_num", net) || !json_add_number(mib, "net_num_quality", quality)) {
    json_delete(mib);
    return nullptr;
  }
  return mib;
}

json_item_t *network_get_cfg_changing(int port_id) noexcept {
  datalink_t *p = network_get_port(port_id);
  if (p == nullptr) {
    LOG_ERROR(network_log_level, "no such port(%d)", port_id);
    return nullptr;
  }
  json_item_t *obj = p->ops.get_cfg_changing(p);
  if (obj == nullptr) return nullptr;
  route_table_lock();
  // A learned number is never saved as configured.
  const uint16_t net = p->net_num_quality == ROUTE_Q_CONFIGURED ? p->net_num : 0;
  route_table_unlock();
  if (!json_add_number(obj, "net_num", net)) {
    json_delete(obj);
    return nullptr;
  }
  return obj;
}

json_item_t *route_query_net(int net) noexcept {
  json_item_t *obj = json_create_object();
  if (obj == nullptr) return nullptr;
  bool ok = true;
  bool refresh = false;
  route_table_lock();
  const uint32_t now = route_now();
  route_entry_t *e = route_try_find_entry_nolock(net, nullptr);
  if (e != nullptr && e->kind() == route_kind_t::direct) {
    const datalink_t *p = network_get_port(e->direct.port);
    ok = json_add_number(obj, "port_id", e->direct.port) &&
         json_add_number(obj, "net_num_quality", p != nullptr ? p->net_num_quality : 0);
  } else if (e != nullptr && e->kind() == route_kind_t::learned) {
    const route_hop_t *h = e->hop;
    const datalink_t *p = route_hop_port(h);
    route_learned_t &l = e->learned;
    const bool protect = route_timer_running(e, l.protect, now);
    if (!protect) l.protect = 0;
    const bool busy = route_timer_running(e, l.busy, now);
    char mac[DL_MAC_TEXT_SIZE] = "";
    p->ops.print_mac(mac, h->key.mac);
    mac[sizeof mac - 1] = '\0';
    ok = json_add_number(obj, "port_id", h->key.port) && json_add_or_free(obj, "next_hop", json_create_string(mac)) &&
         json_add_bool(obj, "busy", busy) && json_add_bool(obj, "protect", protect) &&
         json_add_number(obj, "ttl", l.ttl);
    refresh = !busy && !protect && !h->on_verify;
  }
  route_table_unlock();
  if (!ok) {
    json_delete(obj);
    return nullptr;
  }
  // An idle route is confirmed by asking the network's devices.
  if (refresh) network_app().send_whois_remote(network_app().default_app_layer, net, -1, -1);
  return obj;
}

int route_read_table(char *out, size_t size) noexcept {
  if (out == nullptr) {
    if (size == 0) return 0;
    LOG_ERROR(network_log_level, "null output");
    return -EINVAL;
  }
  if (size < 8) return 0;
  table_text_t t{out, size, 0, 0};
  route_table_lock();
  const route_table_t *rt = route_table_state();
  const uint32_t now = route_now();
  (void)_tt_put(t, 1, "[%u", rt->count);
  for (unsigned i = 0; i < rt->port_count; ++i) {
    const datalink_t *p = rt->ports[i];
    if (t.size - t.len < 12 || !_tt_put(t, 1, ",[%u,%u", p->net_num, p->net_num_quality)) break;
    route_port_t *r = route_get_port_record(static_cast<int>(i));
    if (_tt_hops(t, &r->active, now)) _tt_hops(t, &r->verify, now);
    _tt_close(t);
  }
  route_table_unlock();
  _tt_close(t);
  out[t.len] = '\0';
  return static_cast<int>(t.len);
}

// ---- the methods ---------------------------------------------------------------------

json_item_t *network_get_port_mib(connect_info_t *conn, json_item_t *request) noexcept {
  const json_item_t *id = json_get_object_item(request, "port_id");
  if (!json_is_number(id) || id->number < 0 || id->number >= network_get_port_count()) {
    LOG_ERROR(network_log_level, "parse port id failed");
    return _error(conn, __func__, -1, "invalid port id");
  }
  const json_item_t *clear = json_get_object_item(request, "clear");
  if (!json_is_bool(clear)) {
    LOG_ERROR(network_log_level, "parse clear failed");
    return _error(conn, __func__, -2, "invalid clear");
  }
  json_item_t *mib = route_get_port_mib(json_get_int(id), json_is_true(clear));
  if (mib == nullptr) {
    LOG_ERROR(network_log_level, "get port mib failed");
    return _error(conn, __func__, -3, "get port mib failed");
  }
  return _result(conn, __func__, mib);
}

namespace {

json_item_t *_relay_record(const relay_log_t &r, uint32_t now) noexcept {
  json_item_t *o = json_create_object();
  if (o == nullptr) return nullptr;
  if (json_add_number(o, "past_sec", now - r.time) && json_add_number(o, "in_port", r.in_port) &&
      json_add_number(o, "out_port", r.out_port) && json_add_number(o, "service", r.service) &&
      json_add_number(o, "snet", r.src.net) && json_add_or_free(o, "smac", _mac_array(r.src)) &&
      json_add_number(o, "dnet", r.dst.net) && json_add_or_free(o, "dmac", _mac_array(r.dst)))
    return o;
  json_delete(o);
  return nullptr;
}

json_item_t *_gb_record(const gb_log_t &r, uint32_t now) noexcept {
  json_item_t *o = json_create_object();
  if (o == nullptr) return nullptr;
  if (json_add_number(o, "past_sec", now - r.time) && json_add_number(o, "in_port", r.in_port) &&
      json_add_number(o, "service", r.service) && json_add_number(o, "mask", r.mask) &&
      json_add_number(o, "snet", r.src.net) && json_add_or_free(o, "smac", _mac_array(r.src)))
    return o;
  json_delete(o);
  return nullptr;
}

// {"log_count", "log": [newest first]} of one rule (none: an empty log).
template <class R, class F, class G>
json_item_t *_fw_mib(R *rule, bool clear, F log_at, G record) noexcept {
  json_item_t *res = json_create_object();
  json_item_t *log = json_create_array();
  const uint32_t now = route_now();
  bool ok = res != nullptr && log != nullptr;
  route_table_lock();
  if (rule != nullptr && clear) rule->count = 0;
  if (ok) ok = json_add_number(res, "log_count", rule != nullptr ? rule->count : 0);
  for (unsigned i = 0; ok && rule != nullptr; ++i) {
    const auto *r = log_at(rule, i);
    if (r == nullptr) break;
    json_item_t *item = record(*r, now);
    ok = item != nullptr && json_add_item_to_array(log, item);
    if (!ok) json_delete(item);
  }
  route_table_unlock();
  if (ok && json_add_or_free(res, "log", log)) return res;
  if (!ok) json_delete(log);
  json_delete(res);
  return nullptr;
}

}  // namespace

json_item_t *network_get_fw_mib(connect_info_t *conn, json_item_t *request) noexcept {
  const json_item_t *clear = json_get_object_item(request, "clear");
  if (!json_is_bool(clear)) {
    LOG_ERROR(network_log_level, "parse clear failed");
    return _error(conn, __func__, -1, "invalid clear");
  }
  const char *choice = json_get_string(json_get_object_item(request, "choice"));
  if (choice == nullptr) {
    LOG_ERROR(network_log_level, "parse choice failed");
    return _error(conn, __func__, -2, "invalid choice");
  }
  json_item_t *res;
  if (strcmp(choice, "relay") == 0) {
    res = _fw_mib(network_relay_rule(), json_is_true(clear), fwrule_relay_log_at, _relay_record);
  } else if (strcmp(choice, "gb") == 0) {
    res = _fw_mib(network_gb_rule(), json_is_true(clear), fwrule_gb_log_at, _gb_record);
  } else {
    LOG_ERROR(network_log_level, "unknown choice");
    return _error(conn, __func__, -3, "unknown choice");
  }
  return _result(conn, __func__, res);
}

json_item_t *network_query_route(connect_info_t *conn, json_item_t *request) noexcept {
  const json_item_t *net = json_get_object_item(request, "net");
  if (!json_is_number(net) || !(net->number >= 1 && net->number < 65535)) {
    LOG_ERROR(network_log_level, "parse network number failed");
    return _error(conn, __func__, -1, "parse network number failed");
  }
  json_item_t *obj = route_query_net(json_get_int(net));
  if (obj == nullptr) {
    LOG_ERROR(network_log_level, "query net failed");
    return _error(conn, __func__, -2, "query net failed");
  }
  return _result(conn, __func__, obj);
}

json_item_t *network_read_route_table(connect_info_t *conn, json_item_t *) noexcept {
  char *text = static_cast<char *>(malloc(NETWORK_ROUTE_TABLE_TEXT));
  if (text == nullptr) {
    LOG_ERROR(network_log_level, "not enough memory");
    connect_mng_drop(conn);
    return nullptr;
  }
  const int len = route_read_table(text, NETWORK_ROUTE_TABLE_TEXT);
  free(conn->data);
  conn->data = reinterpret_cast<uint8_t *>(text);
  conn->len = static_cast<uint32_t>(len + 1);  // the NUL travels with the text
  return nullptr;
}

int network_methods_register() noexcept {
  struct method_t {
    const char *name;
    jserv_handler_t handler;
  };
  static constexpr method_t k_methods[] = {
      {"get port mib", network_get_port_mib},
      {"get fw mib", network_get_fw_mib},
      {"query route", network_query_route},
      {"read route table", network_read_route_table},
  };
  for (const method_t &m : k_methods) {
    const int rv = json_service_register(m.name, m.handler);
    if (rv < 0) return rv;
  }
  return 0;
}
