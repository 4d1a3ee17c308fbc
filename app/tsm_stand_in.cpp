// STAND-IN, NOT KEPT: see tsm_stand_in.h.
#include "app/tsm_stand_in.h"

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

struct stand_in_state_t {
  tsm_cfg_t tsm;
  uint32_t apdu_timeout = 6000;
  uint32_t apdu_retries = 3;
};
stand_in_state_t g_si;

}  // namespace

void (*tsm_stand_in_hook)(uint8_t, const bacnet_address_t *, buf_t *, pdu_type) noexcept = nullptr;

void tsm_apdu_handler(uint8_t index, const bacnet_address_t *src, buf_t *apdu, pdu_type type) noexcept {
  if (tsm_stand_in_hook) tsm_stand_in_hook(index, src, apdu, type);
}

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

