// STAND-IN, NOT KEPT: the maximum-APDU discovery's requests, until
// app/findmax.h lands; its findmax_create and findmax_destroy replace the
// ones in findmax_stand_in.cpp (both defined: the link fails). Without a
// test hook no probe starts (create gives null).
#pragma once

#include <cstdint>

#include "network/bacnet_address.h"
#include "platform/json.h"

struct findmax_req_t;
// Called once per request with the size found (0 on failure) and 0 or a negative status.
using findmax_cb_t = void (*)(findmax_req_t *req, uint32_t max_apdu, int status) noexcept;

// A probe of the path to dst (instance 4194303: any device) for up to `wanted` octets.
[[nodiscard]] findmax_req_t *findmax_create(const bacnet_address_t *dst, uint32_t instance, uint32_t wanted,
                                            findmax_cb_t callback, void *user) noexcept;
void findmax_destroy(findmax_req_t *req) noexcept;

struct findmax_stand_in_hooks_t {
  findmax_req_t *(*create)(const bacnet_address_t *dst, uint32_t instance, uint32_t wanted,
                           findmax_cb_t callback, void *user) noexcept;
  void (*destroy)(findmax_req_t *req) noexcept;
};
extern findmax_stand_in_hooks_t findmax_stand_in_hooks;

// Maximum-APDU discovery reads no key of app.conf: 0.
[[nodiscard]] int findmax_init(json_item_t *conf) noexcept;
