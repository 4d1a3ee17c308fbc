// The daemon's platform layer: the ordered start-up of the runtime (loops,
// timer wheel, module manager, thread pool) and of the modules, its undoing
// on a failed start, and the loading of the configuration files that
// the daemon reads by bare name from its working directory.
#pragma once

#include "platform/json.h"

// Ignores SIGPIPE, sets up the default loop, the timer wheel on it, the fast
// loop and the module manager. 0 (also when done before) or the negative code
// of the first failing step, with what was done undone.
[[nodiscard]] int platform_init() noexcept;
// Starts the modules, the default loop, the fast loop and the thread pool.
// 0 (also when started before) or the negative code of the first failing
// step, with what it started stopped again.
[[nodiscard]] int platform_start() noexcept;
// When started: stops both loops and every module.
void platform_stop() noexcept;

// "app.conf" (not silent) with its "default_device" stripped of "model",
// "application" and "password" and given "model": "Korvana" as its last
// member; none when missing or broken. The caller owns the tree.
[[nodiscard]] json_item_t *app_conf_load() noexcept;
// "network.conf" (not silent); the caller owns the tree.
[[nodiscard]] json_item_t *platform_load_network_conf() noexcept;
// "update.conf" (silent: it is optional); the caller owns the tree.
[[nodiscard]] json_item_t *platform_load_update_conf() noexcept;
