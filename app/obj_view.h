// Structured view: a node grouping objects of one device, listed in the
// device's Structured_Object_List while attached.
#pragma once

#include <cstdint>

#include "app/object.h"

inline constexpr uint32_t PROP_NODE_TYPE = 208;
inline constexpr uint32_t PROP_SUBORDINATE_LIST = 211;

// A member: its identifier is kept beside it, so the list never reads a
// member record (one destroyed before the view included); the pointer only
// serves the duplicate check.
struct sv_member_t {
  const object_t *obj;
  uint32_t id;
};

struct structured_view_t : object_t {
  uint8_t node_type;    // BACnetNodeType, set before attachment
  uint16_t list_index;  // slot in the device's structured list while attached
  uint16_t count;
  sv_member_t *members;  // sorted by record address
};

object_cls_t *object_cls_get_sv() noexcept;
// Adds an attached object as a member: 0, -EINVAL, -1 (not attached, or
// another device than the view's), -EEXIST, -ENOMEM.
[[nodiscard]] int sv_register_object(object_t *view, object_t *obj) noexcept;
