// Property readers shared by the object classes: scalar values, the array
// framing (count, whole array, one element) and the ReadRange result framing
// (by position, and the range fixed for a list read in place).
#include "app/object_props.h"

#include <cerrno>
#include <cstring>

#include "app/app_log.h"
#include "app/svc_out.h"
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

// ---- ReadRange result framing ------------------------------------------------------------

namespace {

// [3] resultFlags and [4] itemCount.
int _rr_head(std::span<uint8_t> out, uint8_t flags, uint32_t count) noexcept {
  svc_out_t o{out.data(), out.size()};
  o.put(encode_context_bits(o.rest(), 3, &flags, 3));
  o.put(encode_context_unsigned(o.rest(), 4, count));
  return o.ok ? static_cast<int>(o.len) : -EMSGSIZE;
}

// Framing that rr_ack_prepare keeps: [3] (3), [4] (up to 4), [5] opening and closing.
constexpr uint32_t k_rr_framing = 8;

}  // namespace

int rr_ack_prepare(property_access_t *a, read_range_t *range, uint32_t n, uint32_t item_size) noexcept {
  if (a->room < k_rr_framing || item_size == 0) return prop_abort(a, abort_reason::segmentation_not_supported);
  const uint32_t fit = (a->room - k_rr_framing) / item_size;
  range->flags = 0;
  const int64_t ref = range->reference;
  int64_t count = range->count;
  int64_t first = ref;
  if (ref == 0 || ref > n) {
    range->reference = 1;
    range->count = 0;
    count = 0;
  } else if (count >= 0) {
    if (count > n + 1 - ref) count = n + 1 - ref;
    if (count > fit) {
      if (fit == 0) return prop_abort(a, abort_reason::segmentation_not_supported);
      count = fit;
      range->flags |= RR_MORE_ITEMS;
    }
  } else {
    if (ref + count < 0) count = -ref;
    if (-count > fit) {
      if (fit == 0) return prop_abort(a, abort_reason::segmentation_not_supported);
      count = -static_cast<int64_t>(fit);
      range->flags |= RR_MORE_ITEMS;
    }
    first = ref + 1 + count;
    count = -count;
  }
  if (count > 0) {
    range->reference = static_cast<uint32_t>(first);
    range->count = static_cast<int32_t>(count);
    if (first == 1) range->flags |= RR_FIRST_ITEM;
    if (first + count - 1 >= n) range->flags |= RR_LAST_ITEM;
  }
  const int head = _rr_head(prop_room(a), range->flags, static_cast<uint32_t>(range->count));
  return head >= 0 ? head : prop_abort(a, abort_reason::segmentation_not_supported);
}

int rr_pos_ack(property_access_t *a, read_range_t *range, uint32_t n, rr_item_encoder_t enc, void *user) noexcept {
  // [3] and [4] take 5 octets (at most 255 items), [5] opens and closes around the items.
  constexpr uint32_t k_head = 5;
  if (a->room < k_head + 2) return prop_abort(a, abort_reason::segmentation_not_supported);
  uint8_t *items = a->data + k_head + 1;
  const size_t room = a->room - k_head - 2;  // less opening and closing [5]
  range->flags = 0;
  uint32_t got = 0;
  size_t len = 0;
  const uint32_t ref = range->reference;
  const int32_t count = range->count;
  if (ref == 0 || ref > n || count == 0) {
    range->reference = 1;
  } else if (count > 0) {
    if (ref == 1) range->flags |= RR_FIRST_ITEM;
    uint32_t i = ref;
    for (; i <= n && got < static_cast<uint32_t>(count) && got < 255; ++i, ++got) {
      const int k = enc({items + len, room - len}, i - 1, user);
      if (k < 0) break;
      len += static_cast<size_t>(k);
    }
    if (got > 0 && ref + got - 1 == n) range->flags |= RR_LAST_ITEM;
    if (got < static_cast<uint32_t>(count) && i <= n) range->flags |= RR_MORE_ITEMS;
  } else {
    // Items from the reference down: each is encoded at the front of the
    // free part and moved below the ones taken, so they end up ascending.
    if (ref == n) range->flags |= RR_LAST_ITEM;
    const uint32_t want = static_cast<uint32_t>(-static_cast<int64_t>(count));
    size_t tail = room;
    uint32_t i = ref;
    for (; i >= 1 && got < want && got < 255; --i, ++got) {
      const int k = enc({items, tail}, i - 1, user);
      if (k < 0) break;
      memmove(items + tail - static_cast<size_t>(k), items, static_cast<size_t>(k));
      tail -= static_cast<size_t>(k);
    }
    if (got > 0) {
      const uint32_t first = ref - got + 1;
      if (first == 1) range->flags |= RR_FIRST_ITEM;
      if (got < want && i >= 1) range->flags |= RR_MORE_ITEMS;
      len = room - tail;
      memmove(items, items + tail, len);
      range->reference = first;
    }
  }
  if (got == 0 && count != 0 && ref >= 1 && ref <= n) {
    LOG_WARN(app_log_level, "too large item to read");
    return prop_abort(a, abort_reason::segmentation_not_supported);
  }
  range->count = static_cast<int32_t>(got);
  svc_out_t o{a->data, a->room};
  o.put(_rr_head(o.rest(), range->flags, got));
  if (!o.ok || o.len > k_head) return prop_abort(a, abort_reason::segmentation_not_supported);
  // The head may be shorter than the 5 octets kept: close the gap.
  if (o.len < k_head) memmove(a->data + o.len + 1, items, len);
  o.put(encode_opening_tag(o.rest(), 5));
  o.len += len;
  o.put(encode_closing_tag(o.rest(), 5));
  return o.ok ? static_cast<int>(o.len) : prop_abort(a, abort_reason::segmentation_not_supported);
}
