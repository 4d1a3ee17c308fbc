// One property read or write as the services hand it to the objects, the
// results of property readers and writers, the range of a ReadRange and its
// result framing, and the readers the object classes share
// (object_props.cpp).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "app/svc.h"
#include "app/tag.h"

// No array index in a request.
inline constexpr uint32_t ARRAY_INDEX_NONE = 0xFFFFFFFF;

// Results of property readers and writers besides a length (readers) or 0
// (writers); never mixed with -errno codes.
inline constexpr int PROP_ERROR = -1;  // error class and code in the access record
inline constexpr int PROP_ABORT = -2;  // abort reason in the access record's class field

// One property read or write, filled by the service (or management method).
struct property_access_t {
  uint32_t object_id = 0;
  uint32_t property = 0;
  uint32_t array_index = ARRAY_INDEX_NONE;
  uint8_t *data = nullptr;  // read: where the value goes; write: the encoded value
  uint32_t room = 0;        // read: octets available at data
  uint16_t length = 0;      // write: octets of the encoded value
  uint8_t priority = 16;    // write: 1..16
  uint32_t err_class = 0;  // or the abort reason after PROP_ABORT
  uint32_t err_code = 0;
};

// Sets the code of an Error and returns PROP_ERROR (the dispatcher set the class).
inline int prop_error(property_access_t *a, error_code code) noexcept {
  a->err_code = static_cast<uint32_t>(code);
  return PROP_ERROR;
}
inline int prop_error(property_access_t *a, error_class cls, error_code code) noexcept {
  a->err_class = static_cast<uint32_t>(cls);
  a->err_code = static_cast<uint32_t>(code);
  return PROP_ERROR;
}
inline int prop_abort(property_access_t *a, abort_reason reason) noexcept {
  a->err_class = static_cast<uint32_t>(reason);
  return PROP_ABORT;
}

enum class rr_kind_t : uint32_t { position = 0, sequence = 1, time = 2, none = 3 };

// ReadRange flags of the resultFlags bit string (bit 0 first).
inline constexpr uint8_t RR_FIRST_ITEM = 0x80;
inline constexpr uint8_t RR_LAST_ITEM = 0x40;
inline constexpr uint8_t RR_MORE_ITEMS = 0x20;

// The range of a ReadRange, handed to list and array readers (NULL for the
// other services). A reader adjusts it to what it returns.
struct read_range_t {
  rr_kind_t kind = rr_kind_t::none;
  uint32_t reference = 0;  // by position: index from 1; by sequence: the number
  bacnet_date_t date{};    // by time
  bacnet_time_t time{};
  int32_t count = 0;       // non-zero, -32768..32767; negative goes backwards
  uint8_t flags = 0;       // RR_* of the result
};

// ReadRange result framing for list and array readers (the ReadRange
// service frames the rest). rr_ack_prepare fixes the range for n items of item_size octets
// each that fit the room and writes [3] resultFlags and [4] itemCount at
// a->data; the reader writes [5] with the items behind them. The octets
// written, or PROP_ABORT (segmentation-not-supported) when the room holds
// neither the framing nor, when items were asked for, a single item.
int rr_ack_prepare(property_access_t *a, read_range_t *range, uint32_t n, uint32_t item_size) noexcept;
// Encodes item i (from 0) into out: its length, or negative when it does not fit.
using rr_item_encoder_t = int (*)(std::span<uint8_t> out, uint32_t i, void *user) noexcept;
// A whole by-position result for items of varying size: the length, or PROP_ABORT.
int rr_pos_ack(property_access_t *a, read_range_t *range, uint32_t n, rr_item_encoder_t enc, void *user) noexcept;

// ---- readers ------------------------------------------------------------------------

// The room of a read as a span.
inline std::span<uint8_t> prop_room(const property_access_t *a) noexcept { return {a->data, a->room}; }
// An encoder's result as a reader's: the length, or the Abort
// segmentation-not-supported when the value did not fit (-EMSGSIZE).
inline int prop_result(property_access_t *a, int encoded) noexcept {
  return encoded >= 0 ? encoded : prop_abort(a, abort_reason::segmentation_not_supported);
}
int prop_read_unsigned(property_access_t *a, uint32_t v) noexcept;
int prop_read_enumerated(property_access_t *a, uint32_t v) noexcept;
int prop_read_text(property_access_t *a, std::string_view text) noexcept;
int prop_read_bits(property_access_t *a, const uint8_t *bytes, uint32_t nbits) noexcept;

// An array (or list) of count items of at most item_size octets each, item i
// (from 0) encoded by enc: index 0 the count, no index every item, index n
// item n - 1 (beyond the count invalid_array_index); with a range, by
// position through rr_ack_prepare (kind none: from 1 for 65535 items), by
// sequence number or time invalid_data_type. enc is called with ascending i.
int prop_read_array(property_access_t *a, read_range_t *range, uint32_t count, uint32_t item_size,
                    rr_item_encoder_t enc, void *user) noexcept;
// The ReadRange part of prop_read_array, for lists read also by range: the
// result's framing around items from the range's reference on. A framing
// that does not fit is logged under warn_as (nullptr: not logged).
int prop_read_by_position(property_access_t *a, read_range_t *range, uint32_t count, uint32_t item_size,
                          rr_item_encoder_t enc, void *user, const char *warn_as = nullptr,
                          int log_level = 0) noexcept;
