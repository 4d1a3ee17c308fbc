// The network layer's application hooks as the daemon's start-up registers
// them for what exists (the APDU layer's service codes and I-Am rewrite).
#pragma once

#include "app/apdu_send.h"
#include "network/network_hooks.h"

// Every hook back to unset, then the APDU layer's.
inline void register_app_hooks() noexcept {
  network_app_hooks_register(nullptr);
  network_app_hooks_t h{};
  h.apdu_service_code = apdu_service_code;
  h.iam_adjust_init = iam_adjust_init;
  h.iam_adjust_set = iam_adjust_set;
  network_app_hooks_register(&h);
}
