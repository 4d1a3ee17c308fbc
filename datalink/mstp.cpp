// MS/TP port: creation from network.conf, the adapter's parameter blocks,
// start-up through the adapter's control completions, stop, destroy, the MIB,
// the change report and the accessors.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "datalink/datalink_internal.h"
#include "datalink/mstp_internal.h"
#include "datalink/usb_serial.h"
#include "platform/json.h"
#include "platform/raii.h"
#include "platform/resource.h"
#include "platform/util.h"

#ifndef LOG_LEVEL_DATALINK
#define LOG_LEVEL_DATALINK LOG_LEVEL_DEFAULT
#endif

namespace {

constexpr int k_log_level = LOG_LEVEL_DATALINK;

// Process-wide list of MS/TP ports in creation order; changed only during
// start-up (main thread) and destroy.
list_link_t g_ports;

// The slave proxy's calls, once it registered them.
const mstp_proxy_ops_t *g_proxy = nullptr;

// The creation's lines name mstp_port_create, whichever helper prints them.
constexpr const char *k_create = "mstp_port_create";

constexpr const char *k_station_warn = "run in sniffer mode, all send/recv npdu will be discarded";

uint16_t _ticks(double ms) noexcept { return static_cast<uint16_t>(std::lround(ms * MSTP_TICKS_PER_MS)); }

// A number member taken out of cfg: 1 present (value in *v), 0 absent,
// -1 not a number (error line with bad_type, printed as the creator's).
int _take_num(json_item_t *cfg, const char *key, double *v, const char *bad_type) noexcept {
  json_item_t *n = json_get_object_item(cfg, key);
  if (n == nullptr) return 0;
  if (!json_is_number(n)) {
    LOG_ERROR_AS(k_log_level, k_create, "%s", bad_type);
    json_delete_item_from_object(cfg, key);
    return -1;
  }
  *v = n->number;
  json_delete_item_from_object(cfg, key);
  return 1;
}

// A boolean member: 1 / 0 as given, def when absent, -1 with the error line.
int _take_bool(json_item_t *cfg, const char *key, bool def, const char *bad) noexcept {
  json_item_t *n = json_get_object_item(cfg, key);
  if (n == nullptr) return def;
  const int v = json_is_bool(n) ? json_is_true(n) : -1;
  json_delete_item_from_object(cfg, key);
  if (v < 0) LOG_ERROR_AS(k_log_level, k_create, "%s", bad);
  return v;
}

int _int_of(double v) noexcept {
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int>(v);
}

// fast_reply_mst, fast_reply_slv, fast_poll: 0..bound ms, with the lines of
// the creator as the settings table gives them ("%s, too ...").
uint16_t _fast(double ms, const char *key, double bound_ms) noexcept {
  if (ms < 0) {
    if (k_log_level >= LOG_LVL_WARN) log_raw("[WARN]mstp_port_create, too small %s(%f), use 0\r\n", key, ms);
    return 0;
  }
  if (ms > bound_ms) {
    if (k_log_level >= LOG_LVL_WARN)
      log_raw("[WARN]mstp_port_create, too large %s(%f), use %f\r\n", key, ms, bound_ms);
    ms = bound_ms;
  }
  return _ticks(ms);
}

void _free_record(datalink_mstp_t *p) noexcept {
  if (p->usb != nullptr) usb_serial_destroy(p->usb);
  p->usb = nullptr;
  mstp_record_delete(p);
}

void _fill_params(datalink_mstp_t *p) noexcept {
  uint8_t *b = p->param0;
  b[0] = p->baud_index;
  b[1] = p->station;
  b[2] = p->max_master;
  b[3] = p->max_info_frames;
  b[4] = p->auto_baudrate;
  b[5] = p->polarity_cfg;
  const uint16_t v[5] = {p->usage_timeout, p->reply_timeout, p->fast_reply_mst, p->fast_reply_slv,
                         p->fast_poll};
  for (int i = 0; i < 5; ++i) {
    b[6 + 2 * i] = static_cast<uint8_t>(v[i]);
    b[7 + 2 * i] = static_cast<uint8_t>(v[i] >> 8);
  }
  b[16] = p->fair_frames ? 1 : 0;
  b[17] = 0;
  memcpy(p->param1, p->fast_nodes, sizeof p->param1);
}

// ---- adapter callbacks (fast loop) ------------------------------------------------

int _read_cb(void *user, uint8_t *buf, int len) noexcept {
  auto *p = static_cast<datalink_mstp_t *>(user);
  mutex_guard g(&p->mutex);
  if (!p->started || p->failed) return 0;
  return mstp_reports(p, buf, len) ? 1 : 0;
}

int _write_cb(void *user, uint8_t *buf, int) noexcept {
  auto *p = static_cast<datalink_mstp_t *>(user);
  mutex_guard g(&p->mutex);
  mstp_tx_write_done(p, buf);
  if (!p->started || p->failed || mstp_listen_only(p)) return 0;
  if (usb_serial_async_pending_write(p->usb) == 0) mstp_send_cached(p, current_mono_millisecond());
  return 0;
}

void _adapter_lost(el_task_t *task) noexcept;

void _fail_cb(void *user, int err) noexcept {
  auto *p = static_cast<datalink_mstp_t *>(user);
  mutex_guard g(&p->mutex);
  if (!p->started || p->failed) return;
  // A gone adapter: the port stops and waits for its return (a brown-out, a
  // hub reset); anything else gets a fresh start.
  if (err == -ENODEV) {
    p->failed = true;
    LOG_ERROR(k_log_level, "port(%d) adapter gone", p->port_id);
    (void)el_defer_task(el_default(), &p->restart_task, _adapter_lost);
    return;
  }
  mstp_mark_failed(p);
}

void _start_reads(datalink_mstp_t *p) noexcept {
  if (usb_serial_async_write(p->usb, nullptr, 0, true) < 0) {
    LOG_ERROR(k_log_level, "send first null packet failed");
    return;
  }
  while (p->reads_queued < 2) {
    if (usb_serial_async_read(p->usb, p->rx_bufs[p->reads_queued], MSTP_RX_BUF) < 0) {
      LOG_ERROR(k_log_level, "usb serial queue read failed");
      return;
    }
    ++p->reads_queued;
  }
  p->in_adapter = 0;
  p->tx_idle = true;
  if (!mstp_listen_only(p)) mstp_send_cached(p, current_mono_millisecond());
}

int _control_cb(void *user, uint8_t *data, int) noexcept {
  auto *p = static_cast<datalink_mstp_t *>(user);
  mutex_guard g(&p->mutex);
  if (p->failed || !p->started) return 0;
  int on = 0, is_get = 0;
  // Each step answers the completion of the one before; a completion of
  // another start (the disable of a stop) is not a step of this one.
  if (usb_serial_async_is_enable(data, &on) == 1) {
    if (!on && p->ctl_step == 1) {
      p->ctl_step = 2;
      _fill_params(p);
      if (usb_serial_async_setpara(p->usb, 0, p->param0, sizeof p->param0) < 0)
        LOG_ERROR(k_log_level, "set parameter failed");
    } else if (on && p->ctl_step == 4) {
      p->ctl_step = 0;
      _start_reads(p);
    }
    return 0;
  }
  const int id = usb_serial_async_is_getsetpara(data, &is_get);
  if (id < 0) {
    LOG_ERROR(k_log_level, "unknown control operation");
  } else if (is_get) {
    LOG_ERROR(k_log_level, "unknown read para operation");
  } else if (id == 0) {
    if (p->ctl_step != 2) return 0;
    p->ctl_step = 3;
    if (usb_serial_async_setpara(p->usb, 1, p->param1, sizeof p->param1) < 0)
      LOG_ERROR(k_log_level, "set pty failed");
  } else if (id == 1) {
    if (p->ctl_step != 3) return 0;
    p->ctl_step = 4;
    if (usb_serial_async_enable(p->usb, true) < 0) LOG_ERROR(k_log_level, "enable serial device failed");
  } else {
    LOG_ERROR(k_log_level, "unknown parameter(%u)", static_cast<unsigned>(id));
  }
  return 0;
}

// ---- operations -------------------------------------------------------------------

int mstp_startup(datalink_t *port) noexcept;
void mstp_stop(datalink_t *port) noexcept;

// Default loop: a port whose report stream broke is started afresh, so its
// network does not go quiet without a word.
constexpr uint32_t k_watch_first_ms = 1000;
constexpr uint32_t k_watch_max_ms = 60000;

void _adapter_watch(tw_timer_t *timer) noexcept;

void _watch_arm(datalink_mstp_t *p) noexcept {
  if (tw_timer_register(tw_default(), &p->adapter_watch, p->watch_ms, _adapter_watch) < 0)
    LOG_ERROR(k_log_level, "port(%d) register timer for the adapter's return failed", p->port_id);
}

// Default loop, the port stopped: looks for the adapter now and then.
void _watch_adapter(datalink_mstp_t *p) noexcept {
  p->watch_ms = k_watch_first_ms;
  _watch_arm(p);
}

void _adapter_lost(el_task_t *task) noexcept {
  datalink_mstp_t *p = container_of(task, &datalink_mstp_t::restart_task);
  // Frames queued so far go as at any restart; later ones meet a stopped port.
  mstp_stop(p);
  _watch_adapter(p);
}

// An adapter at the port's position again: the port starts afresh on it.
void _adapter_watch(tw_timer_t *timer) noexcept {
  datalink_mstp_t *p = container_of(timer, &datalink_mstp_t::adapter_watch);
  if (!usb_serial_adapter_back(p->usb)) {
    _watch_arm(p);
    return;
  }
  usb_serial_t *fresh =
      usb_serial_async_create(p->usb_index, p->usb_iface, 0, 1, el_fast(), _read_cb, _write_cb, _control_cb, p, _fail_cb);
  if (fresh == nullptr) {
    // There but not usable (its lines are printed): ask less often.
    p->watch_ms = p->watch_ms * 2 < k_watch_max_ms ? p->watch_ms * 2 : k_watch_max_ms;
    _watch_arm(p);
    return;
  }
  mstp_stop(p);
  usb_serial_t *lost;
  {
    mutex_guard g(&p->mutex);
    lost = p->usb;
    p->usb = fresh;
  }
  // Without the port mutex: the teardown waits for callbacks that take it.
  usb_serial_destroy(lost);
  LOG_INFO(k_log_level, "port(%d) adapter back, restart it", p->port_id);
  ++p->restarts;
  if (mstp_startup(p) == -ENODEV) _watch_adapter(p);
}

void _restart(el_task_t *task) noexcept {
  datalink_mstp_t *p = container_of(task, &datalink_mstp_t::restart_task);
  LOG_ERROR(k_log_level, "port(%d) failed, restart it", p->port_id);
  ++p->restarts;
  mstp_stop(p);
  // The adapter may have gone meanwhile.
  if (mstp_startup(p) == -ENODEV) _watch_adapter(p);
}

int mstp_startup(datalink_t *port) noexcept {
  auto *p = dl_port_of<datalink_mstp_t>(port, dl_type_t::mstp, __func__);
  if (p == nullptr) return -EINVAL;
  mutex_guard g(&p->mutex);
  if (p->started) return 0;
  p->tx_all = p->tx_ok = p->rx_all = p->rx_ok = 0;
  p->failed = false;
  mstp_graveyard_sweep(p, false);
  if (int rc = usb_serial_async_enable(p->usb, false); rc < 0) {
    LOG_ERROR(k_log_level, "disable device failed");
    return rc;
  }
  p->line_clock = current_mono_nanosecond() / 5000;
  mstp_obs_reset(p);
  p->max_master_rt = p->max_station = -1;
  memset(p->ever, 0, sizeof p->ever);
  p->cnt = mstp_counters_t{};
  mstp_rx_reset(p);
  mstp_tx_reset(p);
  p->reads_queued = 0;
  p->ctl_step = 1;
  mstp_set_baud(p, p->baud_index, p->polarity_cfg);
  p->baud_sure = p->auto_baudrate == 0 && p->polarity_cfg != 255;
  p->started = true;
  return 0;
}

void mstp_stop(datalink_t *port) noexcept {
  auto *p = dl_port_of<datalink_mstp_t>(port, dl_type_t::mstp, __func__);
  if (p == nullptr) return;
  list_link_t pending;
  {
    mutex_guard g(&p->mutex);
    if (!p->started) return;
    p->started = false;
    usb_serial_cancel_async(p->usb);
    // A gone adapter has nothing to disable.
    if (int rc = usb_serial_async_enable(p->usb, false); rc < 0 && rc != -ENODEV)
      LOG_ERROR(k_log_level, "port(%d) disable interface failed", p->port_id);
    mstp_tx_free_all(p);
    mstp_rx_reset(p);
    list_splice_tail(&pending, &p->pending_rx);
  }
  // The port mutex is released before waiting on the default loop: a
  // delivery running there takes it.
  dl_loop_hold hold;
  while (!list_empty(&pending)) {
    mstp_rx_t *rx = container_of(list_pop_head(&pending), &mstp_rx_t::link);
    (void)el_undefer_task(el_default(), &rx->task);
    mstp_rx_free(rx);
  }
}

void mstp_destroy(datalink_t *port) noexcept {
  auto *p = dl_port_of<datalink_mstp_t>(port, dl_type_t::mstp, __func__);
  if (p == nullptr) return;
  mstp_stop(p);
  {
    dl_loop_hold hold;
    (void)el_undefer_task(el_default(), &p->restart_task);
    (void)tw_timer_unregister(tw_default(), &p->adapter_watch);
  }
  list_remove(&p->port_link);
  // The serial goes first: its teardown waits for callbacks that take the
  // port mutex, which must still exist then.
  _free_record(p);
}

void mstp_lock(datalink_t *port) noexcept {
  if (auto *p = dl_port_of<datalink_mstp_t>(port, dl_type_t::mstp, __func__)) pthread_mutex_lock(&p->mutex);
}
void mstp_unlock(datalink_t *port) noexcept {
  if (auto *p = dl_port_of<datalink_mstp_t>(port, dl_type_t::mstp, __func__)) pthread_mutex_unlock(&p->mutex);
}

void mstp_net_changed(datalink_t *port) noexcept {
  auto *p = dl_port_of<datalink_mstp_t>(port, dl_type_t::mstp, __func__);
  if (p != nullptr && g_proxy != nullptr) g_proxy->net_changed(&p->proxy);
}

int mstp_get_local_mac(datalink_t *port, uint8_t *out) noexcept {
  auto *p = dl_port_of<datalink_mstp_t>(port, dl_type_t::mstp, __func__);
  if (p == nullptr || out == nullptr) return -EINVAL;
  out[0] = p->station & 0x7F;
  return 1;
}

bool _add(json_item_t *o, const char *k, json_item_t *v) noexcept {
  if (v != nullptr && json_add_item_to_object_cs(o, k, v)) return true;
  json_delete(v);
  return false;
}

json_item_t *_bitmap(const uint32_t bits[4]) noexcept {
  json_item_t *a = json_create_array();
  for (int i = 0; a != nullptr && i < 4; ++i) {
    json_item_t *n = json_create_number(bits[i]);
    if (n == nullptr || !json_add_item_to_array(a, n)) {
      json_delete(n);
      json_delete(a);
      a = nullptr;
    }
  }
  return a;
}

json_item_t *mstp_get_mib(datalink_t *port) noexcept {
  auto *p = dl_port_of<datalink_mstp_t>(port, dl_type_t::mstp, __func__);
  if (p == nullptr) return nullptr;
  json_item_t *o = datalink_get_mib(p);
  if (o == nullptr) {
    LOG_ERROR(k_log_level, "datalink_get_mib failed");
    return nullptr;
  }
  // The proxy's mutex ranks before the port's: its part is taken first.
  json_item_t *proxy = g_proxy != nullptr ? g_proxy->get_mib(&p->proxy) : json_create_object();
  mutex_guard g(&p->mutex);
  uint32_t exist[4], dup[4];
  mstp_exist_nodes(p, exist);
  mstp_duplicated_nodes(p, dup);
  bool ok = _add(o, "tx_queue", json_create_number(p->queued_frames)) &&
            _add(o, "max_master_rt", json_create_number(p->max_master_rt)) &&
            _add(o, "max_station", json_create_number(p->max_station));
  if (ok && (p->auto_baudrate != 0 || p->polarity_cfg == 255)) {
    ok = _add(o, "baud_pol_sure", json_create_bool(p->baud_sure));
    if (ok && p->baud_sure && p->auto_baudrate != 0) ok = _add(o, "baudrate", json_create_number(p->baud_index));
    if (ok && p->baud_sure && p->polarity_cfg == 255) ok = _add(o, "polarity", json_create_bool(p->polarity == 1));
  }
  const mstp_counters_t &c = p->cnt;
  const struct {
    const char *k;
    uint32_t v;
  } counters[] = {{"preamble_err", c.preamble_err},   {"header_err", c.header_err},
                  {"data_err", c.data_err},           {"decode_err", c.decode_err},
                  {"token_retry", c.token_retry},     {"token_pass_fail", c.token_pass_fail},
                  {"token_duplicate", c.token_duplicate}, {"no_answer", c.no_answer},
                  {"lost_token", c.lost_token},       {"no_turnaround", c.no_turnaround}};
  ok = ok && _add(o, "ever_nodes", _bitmap(p->ever)) &&
       _add(o, "tokenPassRate", json_create_number(mstp_token_pass_rate(p))) &&
       _add(o, "exist_nodes", _bitmap(exist)) && _add(o, "duplicated_nodes", _bitmap(dup));
  for (const auto &e : counters) ok = ok && _add(o, e.k, json_create_number(e.v));
  ok = ok && _add(o, "failed", json_create_bool(p->failed)) && _add(o, "restarts", json_create_number(p->restarts));
  if (ok)
    ok = _add(o, "proxy", proxy);  // freed when it could not be added
  else
    json_delete(proxy);
  if (!ok) {
    LOG_ERROR(k_log_level, "create result object failed");
    json_delete(o);
    return nullptr;
  }
  return o;
}

void mstp_clear_historics_mib(datalink_t *port) noexcept {
  auto *p = dl_port_of<datalink_mstp_t>(port, dl_type_t::mstp, __func__);
  if (p == nullptr) return;
  mutex_guard g(&p->mutex);
  datalink_clear_historics_mib(p);
  memset(p->ever, 0, sizeof p->ever);
  p->cnt = mstp_counters_t{};
}

json_item_t *mstp_get_cfg_changing(datalink_t *port) noexcept {
  auto *p = dl_port_of<datalink_mstp_t>(port, dl_type_t::mstp, __func__);
  if (p == nullptr) return nullptr;
  json_item_t *proxy = g_proxy != nullptr ? g_proxy->get_cfg_changing(&p->proxy) : json_create_object();
  if (proxy == nullptr) {
    LOG_ERROR(k_log_level, "fail to get proxy cfg changing");
    return nullptr;
  }
  json_item_t *o = json_create_object();
  if (o == nullptr || !_add(o, "proxy", proxy) || !_add(o, "max_master", json_create_number(p->max_master)) ||
      !_add(o, "max_info_frames", json_create_number(p->max_info_frames))) {
    if (o == nullptr) json_delete(proxy);
    json_delete(o);
    return nullptr;
  }
  return o;
}

int mstp_check_dst(datalink_t *port, const dl_mac_t *mac) noexcept {
  auto *p = dl_port_of<datalink_mstp_t>(port, dl_type_t::mstp, __func__);
  if (p == nullptr || mac == nullptr) return 0;
  const char *why = nullptr;
  if (mac->len != 1) why = "invalid dst mac len";
  else if (mac->addr[0] == MSTP_BROADCAST) why = "dst mac is broadcast mac";
  else if (mac->addr[0] == (p->station & 0x7F)) why = "dst mac same as src mac\r\n";
  if (why != nullptr) {
    LOG_WARN(k_log_level, "%s", why);
    return 0;
  }
  return 1;
}

constexpr datalink_ops_t k_mstp_ops = [] {
  datalink_ops_t o = datalink_default_ops;
  o.send_pdu = mstp_send_pdu_op;
  o.startup = mstp_startup;
  o.stop = mstp_stop;
  o.destroy = mstp_destroy;
  o.net_changed = mstp_net_changed;
  o.get_cfg_changing = mstp_get_cfg_changing;
  o.get_mib = mstp_get_mib;
  o.clear_historics_mib = mstp_clear_historics_mib;
  o.get_local_mac = mstp_get_local_mac;
  o.check_dst = mstp_check_dst;
  o.lock = mstp_lock;
  o.unlock = mstp_unlock;
  return o;
}();

// The settings of network.conf in table order; false after the error line.
bool _read_settings(datalink_mstp_t *p, json_item_t *cfg) noexcept {
  double v = 0;
  int rc = _take_num(cfg, "baudrate", &v, "get baudrate item failed");
  if (rc <= 0) {
    if (rc == 0) LOG_ERROR_AS(k_log_level, k_create, "get baudrate item failed");
    return false;
  }
  const int baud = _int_of(v);
  const int index = baudrate_to_index(baud);
  if (index > 5) {
    LOG_ERROR_AS(k_log_level, k_create, "unsupported baudrate: %d", baud);
    return false;
  }
  p->baud_index = static_cast<uint8_t>(index);

  p->polarity_cfg = 0;
  if ((rc = _take_num(cfg, "inv_polarity", &v, "inv_polarity should be number")) < 0) return false;
  if (rc > 0) p->polarity_cfg = _int_of(v) > 0 ? 1 : _int_of(v) < 0 ? 255 : 0;

  if ((rc = _take_num(cfg, "this_station", &v, "get this_station item failed")) <= 0) {
    if (rc == 0) LOG_ERROR_AS(k_log_level, k_create, "get this_station item failed");
    return false;
  }
  const int st = _int_of(v);
  p->station = st < 0 || st > 255 ? 255 : static_cast<uint8_t>(st);
  if (p->station >= 128) LOG_WARN_AS(k_log_level, k_create, "%s", k_station_warn);

  int mm = 127;
  if ((rc = _take_num(cfg, "max_master", &v, "max_master item should be number")) < 0) return false;
  if (rc > 0) {
    mm = _int_of(v);
    if (mm < 1 || mm > 127) {
      LOG_ERROR_AS(k_log_level, k_create, "max_master(%d) should be between 1~127", mm);
      return false;
    }
    if (p->station < 128 && mm < p->station) {
      LOG_ERROR_AS(k_log_level, k_create, "max_master(%d) should >= this_station(%d)", mm, p->station);
      return false;
    }
  }
  p->max_master = static_cast<uint8_t>(mm);

  int mif = 1;
  if ((rc = _take_num(cfg, "max_info_frames", &v, "max_info_frames item should be number")) < 0) return false;
  if (rc > 0) {
    mif = _int_of(v);
    if (mif < 1) {
      LOG_WARN_AS(k_log_level, k_create, "too small max_info_frames(%d), use %d", mif, 1);
      mif = 1;
    } else if (mif > 255) {
      LOG_WARN_AS(k_log_level, k_create, "too large max_info_frames(%d), use %d", mif, 255);
      mif = 255;
    }
  }
  p->max_info_frames = static_cast<uint8_t>(mif);

  const struct {
    const char *key, *bad;
    int def, lo, hi;
    uint16_t *out;
  } ms_keys[] = {
      {"usage_timeout", "usage_timeout item should be number", 20, 20, 35, &p->usage_timeout},
      {"reply_timeout", "reply_timeout item should be number", 255, 255, 300, &p->reply_timeout},
  };
  for (const auto &k : ms_keys) {
    double ms = k.def;
    if ((rc = _take_num(cfg, k.key, &ms, k.bad)) < 0) return false;
    if (ms < k.lo) {
      LOG_WARN_AS(k_log_level, k_create, "too small %s(%f), use %d", k.key, ms, k.lo);
      ms = k.lo;
    } else if (ms > k.hi) {
      LOG_WARN_AS(k_log_level, k_create, "too large %s(%f), use %d", k.key, ms, k.hi);
      ms = k.hi;
    }
    *k.out = _ticks(ms);
  }

  const int ext = _take_bool(cfg, "extended_frame", false, "invalid extended_frame");
  if (ext < 0) return false;
  p->max_npdu = ext ? MSTP_EXT_MAX : MSTP_PLAIN_MAX;
  dl_set_max_apdu_class(p, p->max_npdu < 229 ? 0 : p->max_npdu < 502 ? 1 : 2);

  p->auto_baudrate = 0;
  if ((rc = _take_num(cfg, "auto_baudrate", &v, "auto_baudrate should be number")) < 0) return false;
  if (rc > 0) p->auto_baudrate = _int_of(v) > 0 ? 1 : _int_of(v) < 0 ? 255 : 0;

  const double reply_ms = p->reply_timeout / double(MSTP_TICKS_PER_MS);
  const double usage_ms = p->usage_timeout / double(MSTP_TICKS_PER_MS);
  const struct {
    const char *key, *bad;
    double bound;
    uint16_t *out;
  } fast_keys[] = {
      {"fast_reply_mst", "fast_reply_mst item should be number", reply_ms, &p->fast_reply_mst},
      {"fast_reply_slv", "fast_reply_slv item should be number", reply_ms, &p->fast_reply_slv},
      {"fast_poll", "fast_poll item should be number", usage_ms, &p->fast_poll},
  };
  for (const auto &k : fast_keys) {
    *k.out = 0;
    if ((rc = _take_num(cfg, k.key, &v, k.bad)) < 0) return false;
    if (rc > 0) *k.out = _fast(v, k.key, k.bound);
  }

  const int fair = _take_bool(cfg, "fair_frames", false, "invalid fair_frames");
  if (fair < 0) return false;
  p->fair_frames = fair != 0;

  memset(p->fast_nodes, 0, sizeof p->fast_nodes);
  if (json_item_t *nodes = json_get_object_item(cfg, "fast_nodes")) {
    auto done = scope_exit([&]() noexcept { json_delete_item_from_object(cfg, "fast_nodes"); });
    if (!json_is_array(nodes)) {
      LOG_ERROR_AS(k_log_level, k_create, "fast_nodes item should be array");
      return false;
    }
    for (json_item_t *n : json_children(nodes)) {
      if (!json_is_number(n)) {
        LOG_ERROR_AS(k_log_level, k_create, "item in fast_nodes should be number");
        return false;
      }
      if (!(n->number >= 0 && n->number <= 254)) {
        LOG_ERROR_AS(k_log_level, k_create, "number in fast_nodes should be 0~254");
        return false;
      }
      const int s = _int_of(n->number);
      p->fast_nodes[s / 8] |= static_cast<uint8_t>(1u << (s % 8));
    }
  }

  int life = 6000;
  if ((rc = _take_num(cfg, "packet_life", &v, "packet_life item should be number")) < 0) return false;
  if (rc > 0) {
    life = _int_of(v);
    if (life < 3000) {
      LOG_WARN_AS(k_log_level, k_create, "too small packet_life(%d), use %d", life, 3000);
      life = 3000;
    } else if (life > 30000) {
      LOG_WARN_AS(k_log_level, k_create, "too large packet_life(%d), use %d", life, 30000);
      life = 30000;
    }
  }
  p->packet_life = static_cast<uint16_t>(life);
  return true;
}

}  // namespace

// ---- shared -----------------------------------------------------------------------

const mstp_baud_row_t mstp_baud_rows[6] = {
    {9600, 208, 648, 514, 146, 947500, 25000},   {19200, 104, 324, 257, 292, 473750, 41000},
    {38400, 52, 162, 128, 354, 236875, 69000},   {57600, 35, 108, 85, 530, 157916, 93000},
    {76800, 26, 81, 64, 553, 118437, 110000},    {115200, 17, 54, 42, 715, 78958, 138000},
};

int baudrate_to_index(int baud) noexcept {
  for (int i = 0; i < 6; ++i)
    if (mstp_baud_rows[i].baud == baud) return i;
  return 6;
}

int baudrate_from_index(int index) noexcept { return index >= 0 && index < 6 ? mstp_baud_rows[index].baud : -1; }

void mstp_set_baud(datalink_mstp_t *p, uint8_t index, uint8_t polarity) noexcept {
  p->polarity = polarity;
  if (p->auto_baudrate != 0 || p->polarity_cfg == 255) p->baud_sure = false;
  p->baud_index = index;
  p->row = mstp_baud_rows[index < 6 ? index : 5];
}

void mstp_mark_failed(datalink_mstp_t *p) noexcept {
  if (p->failed) return;
  p->failed = true;
  LOG_ERROR(k_log_level, "port(%d) stops processing reports", p->port_id);
  (void)el_defer_task(el_default(), &p->restart_task, _restart);
}

void mstp_record_init(datalink_mstp_t *p) noexcept {
  datalink_port_init(p);
  dl_set_type(p, dl_type_t::mstp);
  p->ops = k_mstp_ops;
  capture_ring_set_kind(&p->capture, mstp_decode_capture, 165, 147, 5);
  for (auto &b : p->bound) b.store(0, std::memory_order_relaxed);
  p->max_master = 127;
  p->max_info_frames = 1;
  p->packet_life = 6000;
  p->given_mif = p->max_info_frames;
  p->given_mm = p->max_master;
  p->max_npdu = MSTP_PLAIN_MAX;
  dl_set_max_apdu_class(p, 1);
  mstp_set_baud(p, 5, 0);
  mstp_rx_reset(p);
  mstp_tx_reset(p);
  mstp_obs_reset(p);
  p->max_master_rt = p->max_station = -1;
}

datalink_mstp_t *mstp_record_new() noexcept {
  void *mem = ::operator new(sizeof(datalink_mstp_t), std::nothrow);
  if (mem == nullptr) return nullptr;
  memset(mem, 0, sizeof(datalink_mstp_t));
  auto *p = new (mem) datalink_mstp_t{};
  mstp_record_init(p);
  p->mutex_ready = pthread_mutex_init(&p->mutex, nullptr) == 0;
  return p;
}

void mstp_record_delete(datalink_mstp_t *p) noexcept {
  while (!list_empty(&p->pending_rx)) {
    mstp_rx_t *rx = container_of(list_first(&p->pending_rx), &mstp_rx_t::link);
    (void)el_undefer_task(el_default(), &rx->task);
    mstp_rx_free(rx);
  }
  (void)el_undefer_task(el_default(), &p->restart_task);
  mstp_tx_free_all(p);
  mstp_rx_reset(p);
  mstp_graveyard_sweep(p, true);
  if (g_proxy != nullptr) g_proxy->exit(&p->proxy);
  if (p->mutex_ready) pthread_mutex_destroy(&p->mutex);
  capture_ring_release(&p->capture);
  p->~datalink_mstp_t();
  ::operator delete(p);
}

datalink_t *mstp_port_create(json_item_t *port_obj, json_item_t *saved_obj) noexcept {
  if (port_obj == nullptr) {
    LOG_ERROR(k_log_level, "null argument");
    return nullptr;
  }
  json_item_t *cfg = json_duplicate(port_obj);
  auto drop_cfg = scope_exit([&]() noexcept { json_delete(cfg); });
  if (cfg == nullptr) {
    LOG_ERROR(k_log_level, "cjson duplicate failed");
    return nullptr;
  }
  if (json_get_object_item(cfg, "proxy") == nullptr) (void)_add(cfg, "proxy", json_create_object());
  if (saved_obj != nullptr) {
    json_item_t *saved_proxy = json_detach_item_from_object(saved_obj, "proxy");
    json_item_t *proxy = json_get_object_item(cfg, "proxy");
    if (saved_proxy != nullptr && json_is_object(proxy)) (void)json_merge_object(proxy, saved_proxy, 0);
    json_delete(saved_proxy);
    json_item_t *rest = json_duplicate(saved_obj);
    if (rest != nullptr) (void)json_merge_object(cfg, rest, 0);
    json_delete(rest);
  }

  datalink_mstp_t *p = mstp_record_new();
  if (p == nullptr) {
    LOG_ERROR(k_log_level, "malloc datalink_mstp_t failed");
    return nullptr;
  }
  auto undo = scope_exit([p]() noexcept { _free_record(p); });
  if (!p->mutex_ready) {
    LOG_ERROR(k_log_level, "init mstp_mutex failed cause %s", strerror(errno));
    return nullptr;
  }

  json_item_t *rn = json_get_object_item(cfg, "resource_name");
  if (!json_is_string(rn)) {
    LOG_ERROR(k_log_level, "get resource_name item failed");
    return nullptr;
  }
  uint8_t index = 0, iface = 0;
  const json_item_t *resources = platform_getset_resource(nullptr);
  if (!usb_resource_search(resources, rn->string, &index, &iface)) {
    LOG_ERROR(k_log_level, "invalid resource: %s", rn->string);
    return nullptr;
  }
  json_delete_item_from_object(cfg, "resource_name");
  p->usb_index = index;
  p->usb_iface = iface;
  p->usb = usb_serial_async_create(index, iface, 0, 1, el_fast(), _read_cb, _write_cb, _control_cb, p, _fail_cb);
  if (p->usb == nullptr) {
    LOG_ERROR(k_log_level, "usb serial created failed");
    return nullptr;
  }
  if (!_read_settings(p, cfg)) return nullptr;

  json_item_t *proxy = json_get_object_item(cfg, "proxy");
  if (int rc = g_proxy != nullptr ? g_proxy->init(p, &p->proxy, proxy) : 0; rc < 0) {
    LOG_ERROR(k_log_level, "init slave proxy port failed(%d)", rc);
    return nullptr;
  }
  json_delete_item_from_object(cfg, "proxy");

  for (json_item_t *k : json_children(cfg)) LOG_WARN(k_log_level, "unknown cfg item: %s", k->key);
  p->given_mif = p->max_info_frames;
  p->given_mm = p->max_master;
  dl_set_startup_delay(p, mstp_listen_only(p) ? 0 : p->auto_baudrate != 0 ? 2 : 1);
  if (g_ports.next == nullptr) g_ports.next = g_ports.prev = &g_ports;
  list_push_tail(&g_ports, &p->port_link);
  undo.dismiss();
  return p;
}

// ---- accessors ----------------------------------------------------------------------

datalink_t *mstp_next_port(datalink_t *port) noexcept {
  if (port != nullptr && dl_get_type(port) != dl_type_t::mstp) {
    LOG_ERROR(k_log_level, "not mstp");
    return nullptr;
  }
  if (list_empty(&g_ports)) return nullptr;
  list_link_t *next = port == nullptr ? g_ports.next : mstp_of(port)->port_link.next;
  return next == &g_ports ? nullptr : container_of(next, &datalink_mstp_t::port_link);
}

namespace {
datalink_mstp_t *_checked(datalink_t *port, const char *func) noexcept {
  if (port == nullptr) {
    LOG_ERROR_AS(k_log_level, func, "null argument");
    return nullptr;
  }
  if (dl_get_type(port) != dl_type_t::mstp) {
    LOG_ERROR_AS(k_log_level, func, "not mstp");
    return nullptr;
  }
  return mstp_of(port);
}
}  // namespace

int mstp_get_queued_packet(datalink_t *port) noexcept {
  datalink_mstp_t *p = _checked(port, __func__);
  if (p == nullptr) return 0;
  mutex_guard g(&p->mutex);
  return static_cast<int>(p->queued_frames);
}

int mstp_get_max_master(datalink_t *port) noexcept {
  datalink_mstp_t *p = _checked(port, __func__);
  return p == nullptr ? -EINVAL : p->max_master;
}

int mstp_get_max_info_frames(datalink_t *port) noexcept {
  datalink_mstp_t *p = _checked(port, __func__);
  return p == nullptr ? -EINVAL : p->max_info_frames;
}

int mstp_set_max_master(datalink_t *port, int value) noexcept {
  datalink_mstp_t *p = _checked(port, __func__);
  // A listen-only station (128..255) compares with its low 7 bits too.
  if (p == nullptr || value < 1 || value > 127 || value < (p->station & 0x7F)) return -EINVAL;
  if (value == p->max_master) return 0;
  p->max_master = static_cast<uint8_t>(value);
  datalink_cfg_changed_set(p->port_id);
  return 0;
}

int mstp_set_max_info_frames(datalink_t *port, int value) noexcept {
  datalink_mstp_t *p = _checked(port, __func__);
  if (p == nullptr || value < 1 || value > 255) return -EINVAL;
  if (value == p->max_info_frames) return 0;
  p->max_info_frames = static_cast<uint8_t>(value);
  datalink_cfg_changed_set(p->port_id);
  return 0;
}

bool mstp_slave_proxy_enabled(const datalink_t *port) noexcept {
  datalink_mstp_t *p = _checked(const_cast<datalink_t *>(port), __func__);
  return p != nullptr && p->proxy.enable.load(std::memory_order_relaxed);
}

int mstp_get_this_station(datalink_t *port) noexcept {
  datalink_mstp_t *p = _checked(port, __func__);
  return p == nullptr ? -EINVAL : p->station;
}

slave_proxy_port_t *mstp_proxy_port(datalink_t *port) noexcept {
  datalink_mstp_t *p = _checked(port, __func__);
  return p == nullptr ? nullptr : &p->proxy;
}

void mstp_proxy_register(const mstp_proxy_ops_t *ops) noexcept { g_proxy = ops; }

void mstp_bound_slave_set(datalink_t *port, uint8_t station, bool bound) noexcept {
  datalink_mstp_t *p = _checked(port, __func__);
  if (p == nullptr) return;
  const uint32_t bit = 1u << (station % 32);
  if (bound)
    p->bound[station / 32].fetch_or(bit, std::memory_order_relaxed);
  else
    p->bound[station / 32].fetch_and(~bit, std::memory_order_relaxed);
}
