// The port half of the route table: creating the ports of network.conf,
// starting and stopping them with their direct networks and captures.
// Runs on the main thread during start-up (the default loop held off);
// port operations are never called with route_table_rwlock held.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

#include "datalink/capture.h"
#include "network/network_log.h"
#include "network/route.h"
#include "network/route_internal.h"
#include "platform/conf.h"
#include "platform/el.h"
#include "platform/log.h"
#include "platform/tw.h"

namespace {

struct port_cfg_t {
  json_item_t *port;
};
constexpr conf_msgs_t k_port_msgs = {.missing = nullptr, .too_small = nullptr, .too_large = nullptr,
                                     .bad_type = "get %s item failed", .absent = nullptr};
constexpr conf_key_t k_port_keys[] = {
    {.key = "port", .kind = conf_kind_t::array, .flags = CONF_REQUIRED, .lim = {},
     .field = offsetof(port_cfg_t, port), .set = nullptr, .adjust = nullptr, .def_text = nullptr,
     .msgs = &k_port_msgs},
};

struct route_cfg_t {
  int cache_time;
};
constexpr conf_msgs_t k_cache_msgs = {.missing = nullptr, .too_small = nullptr, .too_large = nullptr,
                                      .bad_type = "max_routable_cache_time should be number",
                                      .absent = nullptr};
// Read unbounded: the clamp below reports at information level.
constexpr conf_key_t k_route_keys[] = {
    {.key = "max_routable_cache_time", .kind = conf_kind_t::integer, .flags = CONF_QUIET,
     .lim = {ROUTE_CACHE_TIME_DEFAULT, INT_MIN, INT_MAX}, .field = offsetof(route_cfg_t, cache_time),
     .set = nullptr, .adjust = nullptr, .def_text = nullptr, .msgs = &k_cache_msgs},
};
constexpr int k_cache_time_min = 180;
constexpr int k_cache_time_max = 4095;

void _destroy_ports(datalink_t **ports, unsigned n) noexcept {
  while (n > 0) {
    datalink_t *p = ports[--n];
    p->ops.destroy(p);
  }
}

// Stops captures and ports started so far, last first.
void _stop_ports(unsigned n) noexcept {
  while (n > 0) {
    datalink_t *p = network_get_port(static_cast<int>(--n));
    p->ops.lock(p);
    (void)datalink_capture_setup(p, 0, 0);
    p->ops.unlock(p);
    p->ops.stop(p);
  }
}

uint32_t _all_ports_mask(unsigned n) noexcept { return n >= 32 ? ~0u : (1u << n) - 1; }

}  // namespace

int route_port_create(json_item_t *cfg, json_item_t *saved) noexcept {
  if (cfg == nullptr) {
    LOG_ERROR(network_log_level, "null argument");
    return -EINVAL;
  }
  if (!json_is_object(cfg)) {
    LOG_ERROR(network_log_level, "invalid argument json type");
    return -EINVAL;
  }
  port_cfg_t pc{};
  if (conf_read(cfg, k_port_keys, &pc, __func__, network_log_level) < 0) return -1;
  if (!json_is_array(saved)) saved = nullptr;
  // The ports are created without route_table_rwlock: a kind's creator may
  // ask for the port table, and nothing else runs during start-up.
  datalink_t *made[ROUTE_MAX_PORTS];
  unsigned n = 0;
  int rv = 0;
  int i = 0;
  for (json_item_t *item : json_children(pc.port)) {
    json_detach_item(item);
    json_item_t *saved_item = nullptr;
    do {
      if (!json_is_object(item)) {
        LOG_ERROR(network_log_level, "invalid port_array[%d] item", i);
        rv = -1;
        break;
      }
      const json_item_t *enable = json_get_object_item(item, "enable");
      if (!json_is_bool(enable)) {
        LOG_ERROR(network_log_level, "port_array[%d] invalid enable item", i);
        rv = -1;
        break;
      }
      if (json_is_false(enable)) break;  // disabled: no id, no saved element
      json_delete_item_from_object(item, "enable");
      if (n == ROUTE_MAX_PORTS) {
        LOG_ERROR(network_log_level, "too much datalink port");
        rv = -1;
        break;
      }
      if (saved != nullptr && (saved_item = json_first_child(saved)) != nullptr) {
        json_detach_item(saved_item);
        if (json_is_object(saved_item)) json_move_item(item, saved_item, "net_num");
      }
      const json_item_t *num = json_get_object_item(item, "net_num");
      if (!json_is_number(num)) {
        LOG_ERROR(network_log_level, "get port_array[%d] net_num failed", i);
        rv = -1;
        break;
      }
      if (!(num->number >= 0 && num->number <= 65534) || num->number != std::floor(num->number)) {
        LOG_ERROR(network_log_level, "invalid port_array[%d] net_num(%d)", i, json_get_int(num));
        rv = -1;
        break;
      }
      const int net = static_cast<int>(num->number);
      json_delete_item_from_object(item, "net_num");
      for (unsigned k = 0; k < n && net != 0; ++k) {
        if (made[k]->net_num == net) {
          LOG_ERROR(network_log_level, "port_array[%d] net_num(%d) is already present", i, net);
          rv = -1;
          break;
        }
      }
      if (rv < 0) break;
      datalink_t *port = datalink_port_create(item, json_is_object(saved_item) ? saved_item : nullptr);
      if (port == nullptr) {
        LOG_ERROR(network_log_level, "port_array[%d] datalink_create failed", i);
        rv = -1;
        break;
      }
      port->port_id = static_cast<uint8_t>(n);
      port->net_num = static_cast<uint16_t>(net);
      made[n++] = port;
    } while (false);
    json_delete(saved_item);
    json_delete(item);
    ++i;
    if (rv < 0) break;
  }
  json_delete(pc.port);
  if (rv == 0 && n == 0) {
    LOG_ERROR(network_log_level, "no port is initialized");
    rv = -1;
  }
  if (rv < 0) {
    _destroy_ports(made, n);
    route_set_ports(nullptr, 0);
    return rv;
  }
  if (n == 1) {
    // A single port makes a non-router: its network stays unnumbered.
    if (made[0]->net_num != 0)
      LOG_WARN(network_log_level, "net_num(%d) is ignored while only one port is present",
               made[0]->net_num);
    made[0]->net_num = 0;
    made[0]->net_num_quality = ROUTE_Q_CONFIGURED;
  } else {
    for (unsigned k = 0; k < n; ++k) {
      made[k]->net_num_quality = made[k]->net_num != 0 ? ROUTE_Q_CONFIGURED : ROUTE_Q_NOT_CONFIGURED;
      if (made[k]->net_num == 0)
        LOG_INFO(network_log_level, "port(%d) network number isn't configured yet", k);
    }
  }
  route_set_ports(made, n);
  return 0;
}

void route_port_destroy_all() noexcept {
  route_table_t *rt = route_table_state();
  _destroy_ports(rt->ports, rt->port_count);
  route_set_ports(nullptr, 0);
}

int route_startup(json_item_t *cfg) noexcept {
  if (cfg == nullptr) {
    LOG_ERROR(network_log_level, "null argument");
    return -EINVAL;
  }
  if (!json_is_object(cfg)) {
    LOG_ERROR(network_log_level, "not json object");
    return -EINVAL;
  }
  route_cfg_t rc{};
  if (conf_read(cfg, k_route_keys, &rc, __func__, network_log_level) < 0) return -1;
  int ct = rc.cache_time;
  if (ct < k_cache_time_min) {
    LOG_INFO(network_log_level, "too small max_routable_cache_time(%u) use %u", static_cast<unsigned>(ct),
             k_cache_time_min);
    ct = k_cache_time_min;
  } else if (ct > k_cache_time_max) {
    LOG_INFO(network_log_level, "too large max_routable_cache_time(%u) use %u", static_cast<unsigned>(ct),
             k_cache_time_max);
    ct = k_cache_time_max;
  }
  route_set_cache_time(static_cast<uint16_t>(ct));

  route_table_t *rt = route_table_state();
  const unsigned count = rt->port_count;
  const bool router = count >= 2;
  uint8_t delay = 0;
  uint16_t largest = 0, smallest = 1476;
  unsigned started = 0;
  int rv = 0;
  for (; started < count; ++started) {
    datalink_t *p = rt->ports[started];
    if ((rv = p->ops.startup(p)) < 0) {
      LOG_ERROR(network_log_level, "port(%d) startup failed", p->port_id);
      break;
    }
    if (router && p->net_num_quality != ROUTE_Q_NOT_CONFIGURED) {
      if ((rv = route_add_direct_entry(p->net_num, p)) < 0) {
        LOG_ERROR(network_log_level, "port(%d) add net(%d) entry failed", p->port_id, p->net_num);
        p->ops.stop(p);
        break;
      }
    }
    if (dl_get_startup_delay(p) > delay) delay = dl_get_startup_delay(p);
    if (const uint32_t size = capture_take_configured_size(&p->capture)) {
      p->ops.lock(p);
      const int cr = datalink_capture_setup(p, 1, size);
      p->ops.unlock(p);
      if (cr < 0)
        LOG_WARN(network_log_level, "port(%d) start capture failed: %s", p->port_id, strerror(-cr));
    }
    int apdu = p->max_npdu - 21;
    if (apdu > 1476) apdu = 1476;
    if (apdu < 0) apdu = 0;
    if (apdu > largest) largest = static_cast<uint16_t>(apdu);
    if (apdu < smallest) smallest = static_cast<uint16_t>(apdu);
  }
  if (rv == 0) {
    {
      route_table_guard guard;
      rt->startup_delay = delay;
      rt->announce_now = _all_ports_mask(count);
      rt->restart_interval = _all_ports_mask(count);
    }
    if (tw_timer_register(tw_default(), &rt->timer, uint64_t{delay} * 6000 + 500,
                          Network_Number_Is_Who_Is_Router) < 0) {
      LOG_ERROR(network_log_level, "register query time failed");
      rv = -1;
    }
  }
  if (rv < 0) {
    route_clear_all();
    _stop_ports(started);
    return rv;
  }
  max_apdu_largest = largest;
  max_apdu_smallest = smallest;
  current_max_apdu = largest;
  rt->started = 1;
  LOG_DEBUG(network_log_level, "ok");
  return 0;
}

void route_stop() noexcept {
  route_table_t *rt = route_table_state();
  if (!rt->started) return;
  // Keeps the default loop from dispatching while the ports go (no-op on
  // its own thread).
  const int synced = el_sync(el_default());
  tw_timer_unregister(tw_default(), &rt->timer);
  _stop_ports(rt->port_count);
  route_clear_all();
  {
    route_table_guard guard;
    rt->announce_now = _all_ports_mask(rt->port_count);
    rt->restart_interval = _all_ports_mask(rt->port_count);
    rt->port_cursor = 0;
  }
  datalink_cfg_changed_reset();
  if (synced == 0) el_unsync(el_default());
  rt->started = 0;
}

bool route_started() noexcept { return route_table_state()->started != 0; }
