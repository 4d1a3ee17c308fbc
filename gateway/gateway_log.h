// The gateway's log level: the map modules' messages and warnings follow it.
#pragma once

#include "platform/log.h"

#ifndef LOG_LEVEL_GATEWAY
#define LOG_LEVEL_GATEWAY LOG_LEVEL_DEFAULT
#endif

inline constexpr int GATEWAY_LOG_LEVEL = LOG_LEVEL_GATEWAY;
