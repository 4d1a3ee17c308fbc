// STAND-IN, NOT KEPT: the COV notification header and trailer until the COV
// service codecs land beside the other services (then this file goes).
#include "app/app_layer.h"
#include "app/object.h"
#include "app/svc.h"
#include "app/tag.h"
#include "platform/buf.h"
#include "platform/log.h"

bool cov_notify_encode_init(const object_t *device, buf_t *b, bool confirmed, uint32_t process_id,
                            uint32_t time_remaining, uint32_t monitored_id) noexcept;
bool cov_notify_encode_end(buf_t *b) noexcept;

bool cov_notify_encode_init(const object_t *device, buf_t *b, bool confirmed, uint32_t process_id,
                            uint32_t time_remaining, uint32_t monitored_id) noexcept {
  if (!device || !b || !b->data) {
    LOG_ERROR(app_log_level, "null argument");
    return false;
  }
  const std::span<uint8_t> room{b->data, static_cast<size_t>(b->limit - b->data)};
  size_t at = confirmed ? 4 : 2;
  if (room.size() < at) return false;
  if (confirmed) {
    room[0] = 0x00;
    room[1] = 0;
    room[2] = 0;
    room[3] = static_cast<uint8_t>(confirmed_service::cov_notification);
  } else {
    room[0] = 0x10;
    room[1] = static_cast<uint8_t>(unconfirmed_service::cov_notification);
  }
  const int parts[] = {0, 1, 2, 3, 4};
  for (int p : parts) {
    const std::span<uint8_t> rest = room.subspan(at);
    int n = 0;
    switch (p) {
      case 0: n = encode_context_unsigned(rest, 0, process_id); break;
      case 1: n = encode_context_object_id(rest, 1, device->id); break;
      case 2: n = encode_context_object_id(rest, 2, monitored_id); break;
      case 3: n = encode_context_unsigned(rest, 3, time_remaining); break;
      default: n = encode_opening_tag(rest, 4); break;
    }
    if (n < 0) return false;
    at += static_cast<size_t>(n);
  }
  b->length = static_cast<uint32_t>(at);
  return at < room.size();
}

bool cov_notify_encode_end(buf_t *b) noexcept {
  if (!b || !b->data) {
    LOG_ERROR(app_log_level, "null argument");
    return false;
  }
  if (b->length >= static_cast<size_t>(b->limit - b->data)) return false;
  b->data[b->length++] = 0x4F;
  return true;
}
