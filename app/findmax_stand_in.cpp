// STAND-IN, NOT KEPT: see findmax_stand_in.h.
#include "app/findmax_stand_in.h"

findmax_stand_in_hooks_t findmax_stand_in_hooks{};

findmax_req_t *findmax_create(const bacnet_address_t *dst, uint32_t instance, uint32_t wanted,
                              findmax_cb_t callback, void *user) noexcept {
  if (!findmax_stand_in_hooks.create) return nullptr;
  return findmax_stand_in_hooks.create(dst, instance, wanted, callback, user);
}

void findmax_destroy(findmax_req_t *req) noexcept {
  if (findmax_stand_in_hooks.destroy) findmax_stand_in_hooks.destroy(req);
}

int findmax_init(json_item_t *) noexcept { return 0; }
