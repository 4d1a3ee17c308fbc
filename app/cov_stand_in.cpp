// STAND-IN, NOT KEPT: see cov_stand_in.h.
#include "app/cov_stand_in.h"

#include <cerrno>
#include <cstddef>

#include "platform/conf.h"
#include "platform/log.h"

namespace {

constexpr int k_log_level = LOG_LEVEL_DEFAULT;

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
    {.key = "cov_notify_max_average", .kind = conf_kind_t::number, .lim = {2.0, 0.2, 50.0},
     .field = offsetof(cov_cfg_t, max_average)},
    {.key = "cov_notify_max_burst", .kind = conf_kind_t::number, .lim = {10.0, 0.2, 250.0},
     .field = offsetof(cov_cfg_t, max_burst), .adjust = _burst_limits},
};

}  // namespace

int cov_client_init() noexcept { return 0; }
void cov_client_exit() noexcept {}
int cov_notify_init(json_item_t *conf) noexcept {
  cov_cfg_t c{};
  return conf_read(conf, k_cov_keys, &c, __func__, k_log_level) < 0 ? -EINVAL : 0;
}
void cov_notify_exit() noexcept {}
