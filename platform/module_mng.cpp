// Module manager: ordered start-up with roll-back, ordered stop.
#include "platform/module_mng.h"

#include <cerrno>

#include "platform/log.h"
#include "platform/static_record.h"
#include "platform/util_file.h"

#ifndef LOG_LEVEL_MODULE_MNG
#define LOG_LEVEL_MODULE_MNG 3
#endif

namespace {

constexpr int k_log_level = LOG_LEVEL_MODULE_MNG;

struct module_mng_state_t {
  list_link_t modules;  // registration order
  uint8_t initialised = 0;
};
constinit static_record_t<module_mng_state_t> g_mng;

// Stops the started modules that precede `from` in the list (all of them
// when `from` is the head), last first.
void _stop_before(list_link_t *from) noexcept {
  list_link_t *head = &g_mng.value.modules;
  for (list_link_t *l = from->prev; l != head; l = l->prev) {
    module_t *m = container_of(l, &module_t::link);
    if (!m->started) continue;
    m->started = 0;
    if (m->stop) m->stop();
  }
}

}  // namespace

int module_mng_init() noexcept {
  if (g_mng.value.initialised) return 0;
  g_mng.value.initialised = 1;
  LOG_DEBUG(k_log_level, "OK");
  return 0;
}

int module_mng_register(module_t *module) noexcept {
  if (!module) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  if (list_linked(&module->link)) {
    LOG_ERROR(k_log_level, "module %s already register", module->name);
    return -EINVAL;
  }
  list_push_tail(&g_mng.value.modules, &module->link);
  return 0;
}

int module_mng_unregister(module_t *module) noexcept {
  if (!module) {
    LOG_ERROR(k_log_level, "null argument");
    return -EINVAL;
  }
  if (!list_linked(&module->link)) {
    LOG_WARN(k_log_level, "module %s already unregister", module->name);
    return 0;
  }
  list_remove(&module->link);
  return 0;
}

int module_mng_startup() noexcept {
  json_item_t *tree = load_json_file("update.conf", true);
  int r = 0;
  for (module_t *m : list_range<&module_t::link>(&g_mng.value.modules)) {
    if (m->startup) {
      r = m->startup(tree);
      if (r < 0) {
        LOG_ERROR(k_log_level, "module %s startup failed(%d)", m->name, r);
        _stop_before(&m->link);
        json_delete(tree);
        return r;
      }
    }
    m->started = 1;
  }
  json_delete(tree);
  return r;
}

void module_mng_stop() noexcept { _stop_before(&g_mng.value.modules); }
