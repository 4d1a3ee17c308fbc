// STAND-INS, NOT KEPT: minimal bodies of the components declared in
// app_stand_ins.h. Each piece is deleted when its component lands. The
// configuration readers read (and so consume) their app.conf keys with the
// real defaults and bounds, so that configuration errors and unknown items
// are reported as they will be.
#include "app/app_stand_ins.h"

#include <cerrno>
#include <cstddef>

#include "platform/conf.h"
#include "platform/log.h"

namespace {

constexpr int k_log_level = LOG_LEVEL_DEFAULT;

struct tsm_cfg_t {
  int apdu_timeout;
  int apdu_retries;
  int max_peer;
  int max_invoker;
  int max_buf_size;
};

void _invoker_limits(const void *rec, conf_limits_t *lim) {
  const auto *c = static_cast<const tsm_cfg_t *>(rec);
  lim->def = 2.0 * c->max_peer;
  lim->min = c->max_peer;
}

constexpr conf_key_t k_tsm_keys[] = {
    {.key = "apdu_timeout", .lim = {6000, 2000, 60000}, .field = offsetof(tsm_cfg_t, apdu_timeout)},
    {.key = "apdu_retries", .lim = {3, 0, 10}, .field = offsetof(tsm_cfg_t, apdu_retries)},
    {.key = "tsm_max_peer", .lim = {1024, 64, 2048}, .field = offsetof(tsm_cfg_t, max_peer)},
    {.key = "tsm_max_invoker", .lim = {2048, 64, 4096}, .field = offsetof(tsm_cfg_t, max_invoker),
     .adjust = _invoker_limits},
    {.key = "tsm_max_buf_size", .lim = {262144, 14760, 4194304}, .field = offsetof(tsm_cfg_t, max_buf_size)},
};

struct cov_cfg_t {
  double max_average;
  double max_burst;
};

void _burst_limits(const void *rec, conf_limits_t *lim) {
  const auto *c = static_cast<const cov_cfg_t *>(rec);
  lim->def = 5 * c->max_average;
  lim->min = c->max_average;
}

constexpr conf_key_t k_cov_keys[] = {
    {.key = "cov_notify_max_average", .kind = conf_kind_t::Double, .lim = {2.0, 0.2, 50.0},
     .field = offsetof(cov_cfg_t, max_average)},
    {.key = "cov_notify_max_burst", .kind = conf_kind_t::Double, .lim = {10.0, 0.2, 250.0},
     .field = offsetof(cov_cfg_t, max_burst), .adjust = _burst_limits},
};

struct address_cfg_t {
  int ttl;
  int size;
};

constexpr conf_key_t k_address_keys[] = {
    {.key = "address_cache_ttl", .lim = {600, 120, 3600}, .field = offsetof(address_cfg_t, ttl)},
    {.key = "address_cache_size", .lim = {4096, 256, 16384}, .field = offsetof(address_cfg_t, size)},
};

struct stand_in_state_t {
  tsm_cfg_t tsm;
  uint32_t apdu_timeout = 6000;
  uint32_t apdu_retries = 3;
};
stand_in_state_t g_si;

}  // namespace

// ---- transaction state machine ----------------------------------------------------

int tsm_init(json_item_t *conf) noexcept {
  if (conf_read(conf, k_tsm_keys, &g_si.tsm, __func__, k_log_level) < 0) return -1;
  g_si.apdu_timeout = static_cast<uint32_t>(g_si.tsm.apdu_timeout);
  g_si.apdu_retries = static_cast<uint32_t>(g_si.tsm.apdu_retries);
  return 0;
}
void tsm_exit() noexcept {}
uint32_t tsm_get_apdu_timeout() noexcept { return g_si.apdu_timeout; }
uint32_t tsm_get_apdu_retries() noexcept { return g_si.apdu_retries; }
void tsm_set_apdu_timeout(uint32_t ms) noexcept { g_si.apdu_timeout = ms < 2000 ? 2000 : ms > 60000 ? 60000 : ms; }
void tsm_set_apdu_retries(uint32_t n) noexcept { g_si.apdu_retries = n > 10 ? 10 : n; }
json_item_t *tsm_get_cfg() noexcept {
  json_item_t *o = json_create_object();
  if (!o) return nullptr;
  json_add_item_to_object_cs(o, "apdu_timeout", json_create_number(g_si.apdu_timeout));
  json_add_item_to_object_cs(o, "apdu_retries", json_create_number(g_si.apdu_retries));
  return o;
}

int findmax_init(json_item_t *) noexcept { return 0; }

// ---- COV ---------------------------------------------------------------------------

int cov_client_init() noexcept { return 0; }
void cov_client_exit() noexcept {}
int cov_notify_init(json_item_t *conf) noexcept {
  cov_cfg_t c{};
  return conf_read(conf, k_cov_keys, &c, __func__, k_log_level) < 0 ? -EINVAL : 0;
}
void cov_notify_exit() noexcept {}

// ---- map modules: none yet --------------------------------------------------------

int object_map_start(json_item_t *, json_item_t *) noexcept { return 0; }
void object_map_stop() noexcept {}

// ---- address binding cache ------------------------------------------------------------

int address_init(json_item_t *conf) noexcept {
  address_cfg_t c{};
  return conf_read(conf, k_address_keys, &c, __func__, k_log_level) < 0 ? -1 : 0;
}
void address_exit() noexcept {}
int address_local_add(uint8_t, uint32_t) noexcept { return 0; }
int address_local_del(uint32_t) noexcept { return 0; }
int query_address_from_device(uint8_t, uint32_t, uint16_t *, bacnet_address_t *) noexcept { return 0; }
int read_address_binding(property_access_t *a, read_range_t *range) noexcept {
  // An empty list.
  return prop_read_array(a, range, 0, 17, nullptr, nullptr);
}

// ---- DCC ---------------------------------------------------------------

void dcc_timer_cancel(app_layer_t *) noexcept {}
void dcc_set_status_duration(dcc_status_t *dcc, dcc_state state, uint32_t) noexcept {
  if (dcc) dcc->state = state;
}
