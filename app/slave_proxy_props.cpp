// The slave proxy as the router's Device object shows it: the per-port
// enable and auto-discovery flags, and Slave_Address_Binding and
// Manual_Slave_Address_Binding read (also by ReadRange) and written by
// WriteProperty, AddListElement and RemoveListElement.
#include <cerrno>

#include "app/object.h"
#include "app/slave_proxy_internal.h"
#include "datalink/datalink.h"
#include "platform/log.h"

namespace {

constexpr int k_log_level = LOG_LEVEL_DEFAULT;
constexpr uint32_t k_item_max = 10;  // object id 5, network 3, one-octet MAC 2

slave_proxy_port_t *_checked(unsigned index, const char *func) noexcept {
  slave_proxy_port_t *sp = sp_port(index);
  if (!sp) LOG_ERROR_AS(k_log_level, func, "invalid mstp id(%d)", static_cast<int>(index));
  return sp;
}

int _encode_pair(std::span<uint8_t> out, const sp_pair_t &p) noexcept {
  slave_proxy_port_t *sp = sp_port(p.port);
  if (!sp) return -EINVAL;
  const int a = encode_application_object_id(out, object_id(OBJECT_DEVICE, sp_instance(sp->macs[p.mac])));
  if (a < 0) return a;
  const int b = encode_application_unsigned(out.subspan(static_cast<size_t>(a)), sp->port->net_num);
  if (b < 0) return b;
  const int c = encode_application_octet_string(out.subspan(static_cast<size_t>(a + b)), {&p.mac, 1});
  return c < 0 ? c : a + b + c;
}

int _pair_item(std::span<uint8_t> out, uint32_t i, void *list) noexcept {
  return _encode_pair(out, static_cast<const sp_list_t *>(list)->pairs[i]);
}

int _binding_encode(property_access_t *a, read_range_t *range, bool manual) noexcept {
  if (!a) return PROP_ABORT;
  if (a->array_index != ARRAY_INDEX_NONE)
    return prop_error(a, error_class::property, error_code::property_is_not_an_array);
  mutex_guard g(&g_sp_mutex);
  const sp_list_t &l = manual ? g_sp.manual : g_sp.slave;
  if (range)
    return prop_read_by_position(a, range, l.count, k_item_max, _pair_item, const_cast<sp_list_t *>(&l),
                                 "binding_encode_RR", k_log_level);
  const std::span<uint8_t> out = prop_room(a);
  size_t len = 0;
  for (uint16_t i = 0; i < l.count; ++i) {
    const int n = _encode_pair(out.subspan(len), l.pairs[i]);
    if (n < 0) {
      LOG_WARN_AS(k_log_level, "binding_encode", "not space for encode");
      return prop_abort(a, abort_reason::segmentation_not_supported);
    }
    len += static_cast<size_t>(n);
  }
  return static_cast<int>(len);
}

struct element_t {
  uint8_t port, mac;
  uint32_t instance;
};
// The shortest element (a network number below 256) takes 9 octets of a
// value of at most 1476.
constexpr size_t k_elements_max = 1476 / 9;

// One BACnetAddressBinding at the front of v: its length, or -1 after its line.
int _decode_element(std::span<const uint8_t> v, element_t *e) noexcept {
  const char *fn = "_decode_address_binding";
  uint32_t id = 0, net = 0;
  int a = decode_application_object_id(v, &id);
  if (a < 0) {
    LOG_WARN_AS(k_log_level, fn, "decode object id failed");
    return -1;
  }
  if (object_id_type(id) != OBJECT_DEVICE) {
    LOG_WARN_AS(k_log_level, fn, "object type not device(%d)", static_cast<int>(object_id_type(id)));
    return -1;
  }
  if (object_id_instance(id) >= OBJECT_INSTANCE_MAX) {
    LOG_WARN_AS(k_log_level, fn, "invalid object instance(%d)", static_cast<int>(object_id_instance(id)));
    return -1;
  }
  int b = decode_application_unsigned(v.subspan(static_cast<size_t>(a)), &net);
  if (b < 0) {
    LOG_WARN_AS(k_log_level, fn, "decode network failed");
    return -1;
  }
  if (net >= 65535) {
    LOG_WARN_AS(k_log_level, fn, "invalid net number(%d)", static_cast<int>(net));
    return -1;
  }
  octetstring_t mac{};
  int c = decode_application_octet_string(v.subspan(static_cast<size_t>(a + b)), &mac);
  if (c < 0) {
    LOG_WARN_AS(k_log_level, fn, "decode mac failed");
    return -1;
  }
  if (mac.length != 1) {
    LOG_WARN_AS(k_log_level, fn, "wrong mstp mac length(%d)", mac.length);
    return -1;
  }
  if (mac.bytes[0] == 255) {
    LOG_WARN_AS(k_log_level, fn, "invalid mac address of 255");
    return -1;
  }
  // One port: every network number means it; else the first whose known
  // network number is the element's.
  e->port = SLAVE_PROXY_NO_INDEX;
  for (unsigned i = 0; i < g_sp.count; ++i) {
    const slave_proxy_port_t *sp = g_sp.ports[i];
    if (sp && (g_sp.count == 1 || (sp->port->net_num != 0 && sp->port->net_num == net))) {
      e->port = static_cast<uint8_t>(i);
      break;
    }
  }
  if (e->port == SLAVE_PROXY_NO_INDEX) return -1;
  e->mac = mac.bytes[0];
  e->instance = object_id_instance(id);
  return a + b + c;
}

void _mark_changed(const slave_proxy_port_t *sp) noexcept { datalink_cfg_changed_set(sp->port->port_id); }

int _binding_set(property_access_t *a, list_op_t *op, bool manual) noexcept {
  if (!a) {
    LOG_ERROR_AS(k_log_level, manual ? "manual_binding_set" : "slave_binding_set",
                 manual ? "nulll argument" : "null argument");
    return PROP_ABORT;
  }
  if (!op && a->length == 1 && a->data[0] == 0x00) return 0;
  mutex_guard g(&g_sp_mutex);
  element_t el[k_elements_max];
  size_t n = 0;
  std::span<const uint8_t> v{a->data, a->length};
  while (!v.empty()) {
    const int used = n < k_elements_max ? _decode_element(v, &el[n]) : -1;
    if (used < 0) {
      if (op) op->first_failed_element = static_cast<uint32_t>(n + 1);
      return prop_error(a, error_code::value_out_of_range);
    }
    v = v.subspan(static_cast<size_t>(used));
    ++n;
  }
  const bool remove = op && op->kind == 1;
  if (!remove) {
    for (unsigned i = 0; i < g_sp.count; ++i) {
      if (!g_sp.ports[i]) continue;
      sp_cancel_probes(g_sp.ports[i]);
      sp_restart_scan(g_sp.ports[i]);
    }
  }
  if (!manual) {
    if (!op) {
      for (unsigned i = 0; i < g_sp.count; ++i) {
        slave_proxy_port_t *sp = g_sp.ports[i];
        if (!sp) continue;
        while (list_linked(&sp->entries)) sp_entry_free(sp, container_of(sp->entries.next, &slave_proxy_entry_t::link));
        sp->tree.node = nullptr;
        for (slave_proxy_mac_t &rec : sp->macs) rec.slave_pos = SLAVE_PROXY_NO_POS;
      }
      g_sp.slave.count = 0;
    }
    for (size_t i = 0; i < n; ++i) {
      slave_proxy_port_t *sp = g_sp.ports[el[i].port];
      slave_proxy_mac_t &rec = sp->macs[el[i].mac];
      sp_drop(sp, el[i].mac);
      if (remove) continue;
      if (rec.manual_pos == SLAVE_PROXY_NO_POS || sp_instance(rec) == el[i].instance) {
        sp_set_instance(rec, el[i].instance);
        sp_list_append(false, sp, el[i].mac);
      }
    }
    return 0;
  }
  if (!op) {
    for (unsigned i = 0; i < g_sp.count; ++i) {
      slave_proxy_port_t *sp = g_sp.ports[i];
      if (!sp) continue;
      bool had = false;
      for (slave_proxy_mac_t &rec : sp->macs) {
        had = had || rec.manual_pos != SLAVE_PROXY_NO_POS;
        rec.manual_pos = SLAVE_PROXY_NO_POS;
      }
      if (had) _mark_changed(sp);
    }
    g_sp.manual.count = 0;
  }
  for (size_t i = 0; i < n; ++i) {
    slave_proxy_port_t *sp = g_sp.ports[el[i].port];
    slave_proxy_mac_t &rec = sp->macs[el[i].mac];
    if (rec.manual_pos != SLAVE_PROXY_NO_POS) {
      sp_list_drop(true, sp, el[i].mac);
      _mark_changed(sp);
    }
    if (remove) continue;
    sp_list_append(true, sp, el[i].mac);
    _mark_changed(sp);
    if (sp_instance(rec) != el[i].instance) {
      sp_drop(sp, el[i].mac);
      sp_set_instance(rec, el[i].instance);
    }
  }
  return 0;
}

}  // namespace

int slave_proxy_get(unsigned index, bool *enable, bool *auto_discovery) noexcept {
  mutex_guard g(&g_sp_mutex);
  slave_proxy_port_t *sp = _checked(index, __func__);
  if (!sp) return -1;
  if (enable) *enable = sp->enable.load(std::memory_order_relaxed);
  if (auto_discovery) *auto_discovery = sp->auto_discovery;
  return 0;
}

int slave_proxy_enable(unsigned index, bool enable, bool auto_discovery) noexcept {
  mutex_guard g(&g_sp_mutex);
  slave_proxy_port_t *sp = _checked(index, __func__);
  if (!sp) return -1;
  const bool was = sp->enable.load(std::memory_order_relaxed);
  if (was == enable && sp->auto_discovery == auto_discovery) return 0;
  if (was && !enable) slave_proxy_port_reset(sp);
  _mark_changed(sp);
  sp->enable.store(enable, std::memory_order_relaxed);
  sp->auto_discovery = auto_discovery;
  return 0;
}

int slave_binding_encode(property_access_t *a, read_range_t *range) noexcept { return _binding_encode(a, range, false); }
int manual_binding_encode(property_access_t *a, read_range_t *range) noexcept { return _binding_encode(a, range, true); }
int slave_binding_set(property_access_t *a, list_op_t *op) noexcept { return _binding_set(a, op, false); }
int manual_binding_set(property_access_t *a, list_op_t *op) noexcept { return _binding_set(a, op, true); }
