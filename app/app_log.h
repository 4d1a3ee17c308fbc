// Log level of the application layer (services, objects, transactions).
#pragma once

// 0 errors, 1 warnings, 2 information, 3 debug.
extern int app_log_level;
