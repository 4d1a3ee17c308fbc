// Log level of the network layer (NPDU codec, routing, forwarding rules). A
// variable, not a constant: the transaction state machine silences the network
// layer around some sends.
#pragma once

// 0 errors, 1 warnings, 2 information, 3 debug.
extern int network_log_level;

void network_set_log_level(int level) noexcept;
[[nodiscard]] int network_get_log_level() noexcept;
