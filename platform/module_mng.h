// Module manager: the daemon's top-level modules ("network", "app"), started
// in registration order with the parsed update.conf and stopped again, last
// started first, when a later start-up step fails. Main thread only.
#pragma once

#include <cstdint>

#include "platform/json.h"
#include "platform/list.h"

// Embedded in a static descriptor of its module:
//   module_t g_network_module{.name = "network", .startup = network_startup,
//                             .stop = network_stop};
struct module_t {
  list_link_t link{};
  const char *name = nullptr;
  // update.conf's tree, or none when the file is missing or does not parse.
  // The tree is freed after the startups: keep parts of it by copying or
  // detaching them. Negative on failure.
  int (*startup)(json_item_t *update_conf) = nullptr;
  void (*stop)() = nullptr;
  uint8_t started = 0;  // set by module_mng_startup, cleared by the stop
};

// "[DEBUG] OK"; 0.
[[nodiscard]] int module_mng_init() noexcept;
// Appends the module; 0, or -22 for a missing or already registered module.
[[nodiscard]] int module_mng_register(module_t *module) noexcept;
// Unlinks it (a warning when it was not registered); 0, or -22 without a module.
int module_mng_unregister(module_t *module) noexcept;
// Loads update.conf silently and starts every module in registration order.
// On the first negative startup result, stops the modules started before it,
// last first, and returns that result; otherwise the last startup's result
// (0 when no module has a startup). The tree is freed in every case.
[[nodiscard]] int module_mng_startup() noexcept;
// Stops every started module, last started first (modules without stop are
// skipped).
void module_mng_stop() noexcept;
