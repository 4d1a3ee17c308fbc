// Log level of the application layer.
#include "app/app_log.h"

#include "platform/log.h"

int app_log_level = LOG_LEVEL_DEFAULT;
