// STAND-IN, NOT KEPT: the change-of-value base class as the value classes
// use it, until app/cov.h lands (its definitions replace these; both
// defined: the link fails). Out_Of_Service only, no subscriptions: a
// notification request is counted, nothing is sent.
#pragma once

#include <cstdint>
#include <span>

#include "app/object.h"

struct cov_object_t : object_t {
  uint16_t reliability;
  uint8_t state;  // bit 4 Out_Of_Service
  uint8_t reported_flags;
};

struct cov_ops_t {
  int (*encode)(object_t *obj, std::span<uint8_t> out) noexcept;
  void (*snapshot)(object_t *obj) noexcept;
};

object_cls_t *object_cls_create_cov() noexcept;
void object_cov_notify(object_t *obj) noexcept;
[[nodiscard]] bool object_out_of_service(const object_t *obj) noexcept;
void object_out_of_service_set(object_t *obj, bool flag) noexcept;
// Calls of object_cov_notify so far (tests).
[[nodiscard]] uint32_t cov_stand_in_notify_count() noexcept;
