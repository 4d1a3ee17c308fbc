// STAND-IN, NOT KEPT: the application module until app/app_module.cpp lands;
// its app_init and app_exit replace the ones in app_module_stand_in.cpp
// (both defined: the link fails). This one reads app.conf and registers
// the network layer's hooks of what exists so far.
#pragma once

// Registers the module "app" and the network layer's application hooks.
// 0 or the negative code.
[[nodiscard]] int app_init() noexcept;
// Unregisters both.
void app_exit() noexcept;
