// Entry points of the other subsystems that start-up calls. Until a
// subsystem lands, platform/stand_ins.cpp stands in for it; when it lands,
// its declarations here give way to its own header.
#pragma once

// Network module (registers the module "network").
#include "network/network.h"
// Application module (registers the module "app").
[[nodiscard]] int app_init() noexcept;
void app_exit() noexcept;
// The JSON methods of the other subsystems.
void jserv_register_all() noexcept;
// The map modules.
int map_modules_register() noexcept;
