// Log level of the network layer.
#include "network/network_log.h"

#include "platform/log.h"

#ifndef LOG_LEVEL_NETWORK
#define LOG_LEVEL_NETWORK LOG_LEVEL_DEFAULT
#endif

int network_log_level = LOG_LEVEL_NETWORK;

void network_set_log_level(int level) noexcept { network_log_level = level; }

int network_get_log_level() noexcept { return network_log_level; }
