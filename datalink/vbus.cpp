// Virtual bus: the port of kind "VBUS", the table of virtual devices' layers,
// and the queue of APDU copies with the deferred task that delivers them.
#include "datalink/vbus.h"

#include <cerrno>
#include <cstring>
#include <new>

// For the layer record's index, which the bus numbers; the flags come from
// the leaf header.
#include "app/app_layer.h"
#include "network/apdu_delivery.h"
#include "platform/el.h"
#include "platform/global_lock.h"
#include "platform/list.h"
#include "platform/log.h"
#include "platform/static_record.h"

#ifndef LOG_LEVEL_DATALINK
#define LOG_LEVEL_DATALINK LOG_LEVEL_DEFAULT
#endif

namespace {

constexpr int k_log_level = LOG_LEVEL_DATALINK;
constexpr uint8_t k_bcast_mac = 255;

// One queued APDU; its copy follows the record in the same block.
struct vbus_apdu_t {
  list_link_t link;
  bacnet_address_t src{};
  uint8_t mac = 0;         // destination, or for a broadcast the last MAC served
  uint8_t priority = 0;
  uint8_t broadcast = 0;
  uint16_t max_apdu = 0;   // current_max_apdu when it was queued
  uint32_t length = 0;

  uint8_t *bytes() noexcept { return reinterpret_cast<uint8_t *>(this + 1); }
};

struct vbus_state_t {
  vbus_upper_t up{};
  uint16_t own_max_apdu = VBUS_MAX_APDU;  // current_max_apdu while none is registered
  datalink_t *port = nullptr;
  // The big parts are static (there is one bus): zero at start, they take no
  // room in the program file, as the rest of the record with its self-linked
  // queue does.
  static inline app_layer_t *layers[VBUS_MAX_LAYERS]{};  // MAC m in layers[m - 1]
  unsigned count = 0;                                    // highest MAC in use
  list_link_t queue;                                     // oldest first
  el_task_t task;
  static inline buf_space_t<VBUS_MAX_APDU> reply{};      // one delivery at a time
};

constinit static_record_t<vbus_state_t> s_record;
vbus_state_t &s = s_record.value;

uint16_t &_current_max_apdu() noexcept {
  return s.up.current_max_apdu != nullptr ? *s.up.current_max_apdu : s.own_max_apdu;
}

void _free_apdu(vbus_apdu_t *e) noexcept {
  list_remove(&e->link);
  e->~vbus_apdu_t();
  ::operator delete(e);
}

void _free_queue() noexcept {
  while (list_link_t *l = list_first(&s.queue)) _free_apdu(container_of(l, &vbus_apdu_t::link));
}

void delay_task(el_task_t *task) noexcept;

// Queues a copy of the APDU for dst_mac (255: every virtual device). A
// broadcast sent from the bus itself, or by the router's device without
// SNET, is not queued (0). 0, -ENOMEM or -1.
int _vbus_save_apdu(const bacnet_address_t *src, const buf_t *apdu, uint8_t dst_mac, uint8_t priority) noexcept {
  const bool bcast = dst_mac == k_bcast_mac;
  if (bcast && src->net == BACNET_NET_LOCAL) return 0;
  void *mem = ::operator new(sizeof(vbus_apdu_t) + apdu->length, std::nothrow);
  if (mem == nullptr) {
    LOG_ERROR(k_log_level, "not enough memory");
    return -ENOMEM;
  }
  auto *e = new (mem) vbus_apdu_t{};
  e->src = *src;
  e->mac = bcast ? 0 : dst_mac;
  e->priority = priority;
  e->broadcast = bcast;
  e->max_apdu = _current_max_apdu();
  e->length = apdu->length;
  if (apdu->length != 0) memcpy(e->bytes(), apdu->data, apdu->length);
  list_push_tail(&s.queue, &e->link);
  // Queued already, the task keeps its place; the entry waits behind the others.
  if (!list_linked(&s.task.link) && el_defer_task(el_default(), &s.task, delay_task) < 0) {
    LOG_ERROR(k_log_level, "dispatch broadcast task failed");
    _free_apdu(e);
    return -1;
  }
  return 0;
}

// A one-octet unicast destination on the bus other than src; else the warning.
bool _check_unicast(const dl_mac_t *dst, uint8_t src_mac, const char *fn) noexcept {
  const char *why = nullptr;
  if (dst->len != 1) why = "invalid dst mac len";
  else if (dst->addr[0] == k_bcast_mac) why = "dst mac is broadcast mac";
  else if (dst->addr[0] == src_mac) why = "dst mac same as src mac\r\n";  // the text ends a line itself
  if (why == nullptr) return true;
  LOG_WARN_AS(k_log_level, fn, "%s", why);
  return false;
}

bool _is_bus(datalink_t *port, const char *fn) noexcept {
  if (port == nullptr || dl_get_type(port) != dl_type_t::vbus) {
    LOG_ERROR_AS(k_log_level, fn, "not vbus");
    return false;
  }
  if (port != s.port) {
    LOG_ERROR_AS(k_log_level, fn, "not default port");
    return false;
  }
  return true;
}

// One delivery of an APDU to the layer at mac, and its reply. `repeat`: a
// broadcast already handed to another layer (what that one logged is not said again).
void vbus_handle_apdu(uint8_t mac, buf_t *apdu, bacnet_address_t *src, uint8_t priority, bool bcast,
                      bool repeat) noexcept {
  const uint16_t net = s.port != nullptr ? s.port->net_num : 0;
  if (net != 0 && src->net == net) {
    LOG_WARN(k_log_level, "VBUS network number have changed before apdu processing.");
    return;
  }
  app_layer_t *layer;
  const uint16_t src_net = src->net;
  if (mac == 0) {
    if (s.port == nullptr || s.port->net_num_quality == 0) return;
    ++s.port->rx_all;
    ++s.port->rx_ok;
    layer = s.up.default_layer;
    src->net = net;  // the router's device sees a virtual device as a station of the bus's network
  } else {
    layer = mac <= s.count ? s.layers[mac - 1] : nullptr;
    if (layer == nullptr) {
      LOG_ERROR(k_log_level, "unregistered app layer on vbus mac(%d)", mac);
      return;
    }
  }
  buf_t *reply = &s.reply.buf;
  if (layer == nullptr || s.up.apdu_handler == nullptr || buf_init(reply, _current_max_apdu()) < 0) {
    src->net = src_net;
    return;
  }
  s.up.apdu_handler(layer, apdu, reply, src,
                    static_cast<uint16_t>(APDU_FLAG_PATH_KNOWN | (bcast ? APDU_FLAG_BROADCAST : 0) |
                                          (repeat ? APDU_FLAG_REPEAT : 0)));
  src->net = src_net;
  if (reply->length == 0) return;
  if (src->net != BACNET_NET_LOCAL) {
    if (s.up.send == nullptr || s.up.send(mac, src, reply, priority, 0) < 0)
      LOG_ERROR(k_log_level, "vbus send pdu failed");
  } else {
    const bacnet_address_t from{BACNET_NET_LOCAL, 1, {mac}};
    if (_vbus_save_apdu(&from, reply, src->mac[0], priority) < 0) LOG_ERROR(k_log_level, "save apdu failed");
  }
}

// At most VBUS_DELIVERIES_PER_RUN deliveries, then the task queues itself
// again behind whatever is queued. The loop runs a task queued from a task
// in its next pass, after it has polled its descriptors, so sockets and the
// timer wheel (a timerfd watch) are served between two runs.
void delay_task(el_task_t *) noexcept {
  unsigned left = VBUS_DELIVERIES_PER_RUN;
  while (left != 0) {
    list_link_t *l = list_first(&s.queue);
    if (l == nullptr) break;
    auto *e = container_of(l, &vbus_apdu_t::link);
    _current_max_apdu() = e->src.net == BACNET_NET_LOCAL ? VBUS_MAX_APDU : e->max_apdu;
    buf_t apdu{e->bytes(), e->bytes() + e->length, e->length};
    if (!e->broadcast) {
      // Out of the queue first: the handler may queue replies behind it.
      list_remove(&e->link);
      vbus_handle_apdu(e->mac, &apdu, &e->src, e->priority, false, false);
      _free_apdu(e);
      --left;
      continue;
    }
    while (left != 0 && e->mac < s.count) {
      ++e->mac;
      apdu = {e->bytes(), e->bytes() + e->length, e->length};
      vbus_handle_apdu(e->mac, &apdu, &e->src, e->priority, true, e->mac > 1);
      --left;
    }
    if (e->mac >= s.count) _free_apdu(e);
  }
  if (!list_empty(&s.queue) && el_defer_task(el_default(), &s.task, delay_task) < 0)
    LOG_ERROR(k_log_level, "dispatch broadcast task failed");
}

// ---- port operations ----------------------------------------------------------------

int vbus_send_pdu(datalink_t *port, const dl_mac_t *dst, buf_t *npdu, uint8_t priority, uint8_t) noexcept {
  if (!_is_bus(port, __func__) || npdu == nullptr) return -EINVAL;
  if (npdu->length >= DL_MAX_NPDU + 1u) {
    LOG_WARN(k_log_level, "port(%u) too large npdu len(%d)", port->port_id, static_cast<int>(npdu->length));
    return -EMSGSIZE;
  }
  bacnet_address_t src{};
  const int at = s.up.decode_npdu2apdu != nullptr ? s.up.decode_npdu2apdu(npdu, &src) : 0;
  if (at <= 0) return 0;  // a network message, a DNET other than global, or too short
  if (src.net == BACNET_NET_LOCAL) src = {BACNET_NET_LOCAL, 1, {0}};
  ++port->tx_all;
  uint8_t mac = k_bcast_mac;
  if (dst != nullptr && dst->len != 0) {
    if (!_check_unicast(dst, 0, __func__)) return -1;
    mac = dst->addr[0];
  }
  if (buf_pull(npdu, static_cast<uint32_t>(at)) < 0) return -EINVAL;
  const int rc = _vbus_save_apdu(&src, npdu, mac, priority);
  (void)buf_push(npdu, static_cast<uint32_t>(at));
  if (rc < 0) {
    // Not copied, so not sent.
    LOG_ERROR(k_log_level, "save apdu failed");
    return rc;
  }
  ++port->tx_ok;
  return 0;
}

void vbus_stop(datalink_t *port) noexcept {
  if (port == nullptr || port != s.port) {
    LOG_ERROR(k_log_level, "dl not vbus default port");
    return;
  }
  // Under the process-wide lock no task of the default loop runs, and a
  // pending run is cancelled by el_undefer_task; el_sync is for other callers.
  const bool sync = !global_lock_held() && el_sync(el_default()) == 0;
  (void)el_undefer_task(el_default(), &s.task);
  _free_queue();
  if (sync) (void)el_unsync(el_default());
}

void vbus_port_destroy(datalink_t *port) noexcept {
  if (port == nullptr || dl_get_type(port) != dl_type_t::vbus) {
    LOG_ERROR(k_log_level, "invalid dl type(%d)", port != nullptr ? static_cast<int>(dl_get_type(port)) : -1);
    return;
  }
  if (port == s.port && s.count != 0) {
    LOG_ERROR(k_log_level, "virtual app layer not clean");
    return;
  }
  if (port == s.port) {
    vbus_stop(port);
    s.port = nullptr;
    s.count = 0;
  }
  dl_default_destroy(port);
}

int vbus_get_local_mac(datalink_t *port, uint8_t *out) noexcept {
  if (port == nullptr || out == nullptr || dl_get_type(port) != dl_type_t::vbus) {
    LOG_ERROR(k_log_level, "invalid dl type(%d)", port != nullptr ? static_cast<int>(dl_get_type(port)) : -1);
    return -EINVAL;
  }
  out[0] = 0;
  return 1;
}

int vbus_check_dst(datalink_t *port, const dl_mac_t *mac) noexcept {
  if (!_is_bus(port, __func__) || mac == nullptr) return 0;
  return _check_unicast(mac, 0, __func__) ? 1 : 0;
}

constexpr datalink_ops_t k_vbus_ops = [] {
  datalink_ops_t o = datalink_default_ops;
  o.send_pdu = vbus_send_pdu;
  o.stop = vbus_stop;
  o.destroy = vbus_port_destroy;
  o.get_local_mac = vbus_get_local_mac;
  o.check_dst = vbus_check_dst;
  return o;
}();

}  // namespace

datalink_t *vbus_port_create(json_item_t *, json_item_t *) noexcept {
  if (s.port != nullptr) {
    LOG_ERROR(k_log_level, "vbus port already inited");
    return nullptr;
  }
  auto *port = new (std::nothrow) datalink_t{};
  if (port == nullptr) {
    LOG_ERROR(k_log_level, "not enough memory");
    return nullptr;
  }
  dl_set_type(port, dl_type_t::vbus);
  datalink_port_init(port);
  port->ops = k_vbus_ops;
  port->capture.decode_capture = nullptr;  // the bus cannot be captured
  s.port = port;
  return port;
}

void vbus_set_upper(const vbus_upper_t *upper) noexcept { s.up = upper != nullptr ? *upper : vbus_upper_t{}; }

datalink_t *vbus_get_port() noexcept { return s.port; }

uint16_t vbus_net_num() noexcept { return s.port != nullptr ? s.port->net_num : 0; }

int vbus_register_app_layer(app_layer_t *layer) noexcept {
  if (layer == nullptr || layer == s.up.default_layer) {
    LOG_ERROR(k_log_level, "default app layer can not be registered");
    return -EINVAL;
  }
  if (s.port == nullptr) {
    LOG_ERROR(k_log_level, "not support virtual app layer without virtual bus defined");
    return -EINVAL;
  }
  for (unsigned i = 0; i < s.count; ++i) {
    if (s.layers[i] == layer) {
      LOG_ERROR(k_log_level, "app layer is already registered");
      return -1;
    }
  }
  if (s.count == VBUS_MAX_LAYERS) {
    LOG_ERROR(k_log_level, "too much app layer");
    return -EINVAL;
  }
  s.layers[s.count++] = layer;
  layer->index = static_cast<uint8_t>(s.count);
  return 0;
}

int vbus_unregister_app_layer(app_layer_t *layer) noexcept {
  if (layer == nullptr || layer == s.up.default_layer) {
    LOG_ERROR(k_log_level, "default app layer can not be registered");
    return -EINVAL;
  }
  if (layer->index == APP_LAYER_UNREGISTERED) {
    LOG_ERROR(k_log_level, "app layer may have been unregistered");
    return -EINVAL;
  }
  if (layer->index == 0 || layer->index > s.count || s.layers[layer->index - 1] != layer) {
    LOG_ERROR(k_log_level, "invalid app layer, failed to unregister");
    return -EINVAL;
  }
  s.layers[layer->index - 1] = nullptr;
  layer->index = APP_LAYER_UNREGISTERED;
  while (s.count > 0 && s.layers[s.count - 1] == nullptr) --s.count;
  return 0;
}

app_layer_t *vbus_get_app_layer(uint8_t mac) noexcept {
  if (mac == 0) return s.up.default_layer;
  return mac <= s.count ? s.layers[mac - 1] : nullptr;
}

uint32_t vbus_app_layer_count() noexcept { return s.count; }

int vbus_local_apdu(uint8_t src_mac, const dl_mac_t *dst, buf_t *apdu, uint8_t priority) noexcept {
  if (apdu == nullptr) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  if (src_mac == k_bcast_mac) {
    LOG_ERROR(k_log_level, "invalid src(%d)", src_mac);
    return -1;
  }
  if (apdu->length > VBUS_MAX_APDU) {
    LOG_WARN(k_log_level, "port(%u) too large apdu len(%d)", s.port != nullptr ? s.port->port_id : 0u,
             static_cast<int>(apdu->length));
    return -EMSGSIZE;
  }
  uint8_t mac = k_bcast_mac;
  if (dst != nullptr && dst->len != 0) {
    if (!_check_unicast(dst, src_mac, __func__)) return -1;
    mac = dst->addr[0];
  }
  if ((mac == 0 || mac == k_bcast_mac) && s.port != nullptr) {
    ++s.port->rx_all;
    ++s.port->rx_ok;
  }
  const bacnet_address_t src{BACNET_NET_LOCAL, 1, {src_mac}};
  const int rc = _vbus_save_apdu(&src, apdu, mac, priority);
  if (rc < 0) LOG_ERROR(k_log_level, "save apdu failed");
  return rc;
}
