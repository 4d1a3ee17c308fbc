// The daemon's own start-up glue: what ties the subsystems together. Built
// into routerd alone, so no subsystem library calls up into another.
#pragma once

// network_init, then app_init; 0 (also when done before) or the negative code.
[[nodiscard]] int bacnet_init() noexcept;
// platform_stop, then, when BACnet-initialised, the modules' exits.
void bacnet_exit() noexcept;
// The JSON methods of the subsystems (the application's, the network
// module's, the captures', "get mapping mib").
void jserv_register_all() noexcept;
// The binary requests of the subsystems (the capture reads). 0 or negative.
int bin_register_all() noexcept;
// Registers the gateway's map modules in their order; on a failure the ones
// registered before it are unregistered again. 0 or the failing code.
int map_modules_register() noexcept;
// Unregisters every map module, last first.
void map_modules_unregister() noexcept;
