// Property readers shared by the object classes: scalar values and the
// array framing (count, whole array, one element, ReadRange by position).
#include "app/object.h"

#include "platform/log.h"

int prop_read_unsigned(property_access_t *a, uint32_t v) noexcept {
  return prop_result(a, encode_application_unsigned(prop_room(a), v));
}

int prop_read_enumerated(property_access_t *a, uint32_t v) noexcept {
  return prop_result(a, encode_application_enumerated(prop_room(a), v));
}

int prop_read_text(property_access_t *a, std::string_view text) noexcept {
  return prop_result(a, encode_application_text(prop_room(a), text));
}

int prop_read_bits(property_access_t *a, const uint8_t *bytes, uint32_t nbits) noexcept {
  return prop_result(a, encode_application_bits(prop_room(a), bytes, nbits));
}

int prop_read_array(property_access_t *a, read_range_t *range, uint32_t count, uint32_t item_size,
                    rr_item_encoder_t enc, void *user) noexcept {
  const std::span<uint8_t> room = prop_room(a);
  if (!range) {
    if (a->array_index == 0) return prop_read_unsigned(a, count);
    if (a->array_index != ARRAY_INDEX_NONE) {
      if (a->array_index > count) return prop_error(a, error_code::invalid_array_index);
      // Walkers keep a cursor; one element is a walk of one step from there.
      return prop_result(a, enc(room, a->array_index - 1, user));
    }
    size_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const int n = enc(room.subspan(at), i, user);
      if (n < 0) return prop_abort(a, abort_reason::segmentation_not_supported);
      at += static_cast<size_t>(n);
    }
    return static_cast<int>(at);
  }
  return prop_read_by_position(a, range, count, item_size, enc, user);
}

int prop_read_by_position(property_access_t *a, read_range_t *range, uint32_t count, uint32_t item_size,
                          rr_item_encoder_t enc, void *user, const char *warn_as, int log_level) noexcept {
  if (range->kind == rr_kind_t::none) {
    range->kind = rr_kind_t::position;
    range->reference = 1;
    range->count = 65535;
  }
  if (range->kind != rr_kind_t::position) return prop_error(a, error_code::invalid_data_type);
  const int head = rr_ack_prepare(a, range, count, item_size);
  if (head < 0) {
    if (warn_as) LOG_WARN_AS(log_level, warn_as, "rr_ack_prepare failed(%d)", head);
    return head;
  }
  const std::span<uint8_t> room = prop_room(a);
  size_t at = static_cast<size_t>(head);
  int n = encode_opening_tag(room.subspan(at), 5);
  if (n < 0) return prop_abort(a, abort_reason::segmentation_not_supported);
  at += static_cast<size_t>(n);
  for (int32_t k = 0; k < range->count; ++k) {
    // rr_ack_prepare left room for count items of item_size and the closing tag.
    n = enc(room.subspan(at), range->reference - 1 + static_cast<uint32_t>(k), user);
    if (n < 0) return prop_abort(a, abort_reason::segmentation_not_supported);
    at += static_cast<size_t>(n);
  }
  n = encode_closing_tag(room.subspan(at), 5);
  if (n < 0) return prop_abort(a, abort_reason::segmentation_not_supported);
  return static_cast<int>(at) + n;
}
