// STAND-IN, NOT KEPT: the COV client registry and the COV notifier as the
// application module starts and stops them, until app/cov.h lands; its
// functions replace the ones in cov_stand_in.cpp (both defined: the link
// fails). cov_notify_init reads (and so consumes) its two app.conf keys with
// their real defaults and bounds.
#pragma once

#include "platform/json.h"

[[nodiscard]] int cov_client_init() noexcept;
void cov_client_exit() noexcept;
// Reads "cov_notify_max_average" and "cov_notify_max_burst"; 0 or -EINVAL.
[[nodiscard]] int cov_notify_init(json_item_t *conf) noexcept;
void cov_notify_exit() noexcept;
