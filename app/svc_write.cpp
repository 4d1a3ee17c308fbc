// WriteProperty and WritePropertyMultiple: each request is decoded whole
// before the first write, so a malformed one changes nothing.
#include <cerrno>
#include <cstring>

#include "app/app_layer.h"
#include "app/object.h"
#include "app/svc.h"
#include "app/svc_internal.h"
#include "app/tag.h"
#include "platform/buf.h"
#include "platform/log.h"

namespace {

constexpr int k_invalid_tag = static_cast<int>(reject_reason::invalid_tag);
constexpr int k_missing = static_cast<int>(reject_reason::missing_required_parameter);
constexpr int k_out_of_range = static_cast<int>(reject_reason::parameter_out_of_range);
constexpr uint32_t k_priority_default = 16;

// A decoder failure: input ending early is a missing parameter, anything
// else wrong the line given and an invalid tag.
int _fail(const char *func, int rc, const char *what) noexcept {
  if (rc == TAG_SHORT) {
    LOG_WARN_AS(app_log_level, func, "missing required parameter");
    return k_missing;
  }
  LOG_WARN_AS(app_log_level, func, "%s", what);
  return k_invalid_tag;
}

// Optional context-tagged priority: 16 when absent; 1..16 else reason 6.
// A priority cut short is a missing parameter only where short_missing says so.
int _decode_priority(const char *func, std::span<const uint8_t> in, uint8_t tag, uint32_t *prio, int *used,
                     bool short_missing) noexcept {
  *prio = k_priority_default;
  *used = 0;
  if (in.empty() || !decode_is_context_tag(in, tag)) return SVC_DECODE_OK;
  uint32_t p = 0;
  const int n = decode_context_unsigned(in, tag, &p);
  if (n < 0) return _fail(func, short_missing ? n : TAG_BAD, "invalid priority");
  if (p < 1 || p > 16) {
    LOG_WARN_AS(app_log_level, func, "invalid priority(%d)", static_cast<int>(p));
    return k_out_of_range;
  }
  *prio = p;
  *used = n;
  return SVC_DECODE_OK;
}

// Value position and length and the priority in one word: service data
// stays below 4096 octets (larger requests are refused before).
constexpr uint32_t k_pos_limit = 4096;
uint32_t _pack(uint32_t pos, uint32_t len, uint32_t prio) noexcept { return pos << 17 | len << 5 | prio; }

}  // namespace

// ---- WriteProperty ------------------------------------------------------------------

int wp_decode_service_request(std::span<const uint8_t> data, property_access_t *a) noexcept {
  if (data.size() < 10) {
    LOG_WARN(app_log_level, "invalid request_len(%d)", static_cast<int>(data.size()));
    return k_missing;
  }
  size_t at = 0;
  auto rest = [&] { return data.subspan(at); };
  int n = decode_context_object_id(rest(), 0, &a->object_id);
  if (n < 0) return _fail(__func__, n, "decode object_id fail");
  at += static_cast<size_t>(n);
  if ((n = decode_context_enumerated(rest(), 1, &a->property)) < 0) return _fail(__func__, n, "invalid property_id");
  at += static_cast<size_t>(n);
  int used = 0;
  int rc = svc_decode_index(rest(), 2, &a->array_index, &used, __func__, "invalid ArrayIndex", "too large ArrayIndex");
  if (rc != SVC_DECODE_OK) return rc;
  at += static_cast<size_t>(used);
  if (rest().empty()) {
    LOG_WARN(app_log_level, "missing required parameter");
    return k_missing;
  }
  // An unclosed value is a bad tag, whatever follows.
  if ((n = decode_enclosed_length(rest(), 3)) < 0) {
    LOG_WARN(app_log_level, "invalid property value");
    return k_invalid_tag;
  }
  const int open = decode_opening_tag(rest(), 3);
  a->data = const_cast<uint8_t *>(data.data() + at + static_cast<size_t>(open));
  a->length = static_cast<uint16_t>(n - 2 * open);
  at += static_cast<size_t>(n);
  uint32_t prio = 0;
  if ((rc = _decode_priority(__func__, rest(), 4, &prio, &used, true)) != SVC_DECODE_OK) return rc;
  a->priority = static_cast<uint8_t>(prio);
  at += static_cast<size_t>(used);
  if (at < data.size()) {
    LOG_WARN(app_log_level, "too many arguments");
    return static_cast<int>(reject_reason::too_many_arguments);
  }
  return SVC_DECODE_OK;
}

void handler_write_property(app_layer_t *layer, confirmed_request_t *req, buf_t *reply,
                            const bacnet_address_t *) noexcept {
  reply->length = 0;
  property_access_t a{};
  const int rc = wp_decode_service_request({req->service_data, req->service_data_len}, &a);
  if (rc != SVC_DECODE_OK) {
    LOG_WARN(app_log_level, "decode service request failed, reject reason: %u", static_cast<unsigned>(rc));
    svc_reply_reject(reply, req->invoke_id, rc);
    return;
  }
  const int w = object_write_property(layer, &a, nullptr);
  if (w == 0) {
    svc_reply_simple_ack(reply, req->invoke_id, req->service_choice);
    return;
  }
  svc_reply_write_failure(__func__, reply, req->invoke_id, &a, w, [&] {
    svc_reply_error(reply, req->invoke_id, req->service_choice, a.err_class, a.err_code);
  });
}

// ---- WritePropertyMultiple ---------------------------------------------------------------

int wpm_decode_service_request(std::span<const uint8_t> data, wpm_work_t *w) noexcept {
  w->used = 0;
  if (data.empty()) {
    LOG_WARN(app_log_level, "missing required parameter");
    return k_missing;
  }
  if (data.size() >= k_pos_limit) {
    LOG_WARN(app_log_level, "too long request(%u)", static_cast<unsigned>(data.size()));
    return static_cast<int>(reject_reason::buffer_overflow);
  }
  constexpr uint32_t k_words = WPM_WORK_OCTETS / 4;
  size_t at = 0;
  auto rest = [&] { return data.subspan(at); };
  // Each value leaves at least one octet behind it: a closing tag follows.
  auto more = [&](int used) { return used > 0 && at + static_cast<size_t>(used) < data.size(); };
  auto overflow = [&] {
    LOG_WARN_AS(app_log_level, "wpm_decode_service_request", "too many write access specifications");
    return static_cast<int>(reject_reason::buffer_overflow);
  };
  while (at < data.size()) {
    if (w->used + 2 > k_words) return overflow();
    const uint32_t obj_at = w->used;
    uint32_t id = 0;
    int u = decode_context_object_id(rest(), 0, &id);
    if (!more(u)) return _fail(__func__, TAG_BAD, "invalid object_id");
    at += static_cast<size_t>(u);
    u = decode_opening_tag(rest(), 1);
    if (!more(u)) return _fail(__func__, TAG_BAD, "invalid opening tag_number");
    at += static_cast<size_t>(u);
    w->words[obj_at] = id;
    w->words[obj_at + 1] = 0;
    w->used += 2;
    while (true) {
      u = decode_closing_tag(rest(), 1);
      if (u > 0) {
        at += static_cast<size_t>(u);
        break;
      }
      if (w->used + 3 > k_words) return overflow();
      uint32_t prop = 0, index = ARRAY_INDEX_NONE, prio = k_priority_default;
      u = decode_context_enumerated(rest(), 0, &prop);
      if (!more(u)) return _fail(__func__, TAG_BAD, "invalid property_id");
      at += static_cast<size_t>(u);
      if (decode_is_context_tag(rest(), 1)) {
        u = decode_context_unsigned(rest(), 1, &index);
        if (!more(u)) return _fail(__func__, TAG_BAD, "invalid array_index");
        if (index == ARRAY_INDEX_NONE) {
          LOG_WARN(app_log_level, "too large array_index");
          return k_out_of_range;
        }
        at += static_cast<size_t>(u);
      }
      u = decode_enclosed_length(rest(), 2);
      if (!more(u)) return _fail(__func__, TAG_BAD, "invalid property value");
      const int open = decode_opening_tag(rest(), 2);
      const uint32_t pos = static_cast<uint32_t>(at) + static_cast<uint32_t>(open);
      const uint32_t len = static_cast<uint32_t>(u - 2 * open);
      at += static_cast<size_t>(u);
      if (decode_is_context_tag(rest(), 3)) {
        int pu = 0;
        const int rc = _decode_priority(__func__, rest(), 3, &prio, &pu, false);
        if (rc != SVC_DECODE_OK) return rc;
        if (!more(pu)) return _fail(__func__, TAG_BAD, "invalid priority");
        at += static_cast<size_t>(pu);
      }
      w->words[w->used] = prop;
      w->words[w->used + 1] = index;
      w->words[w->used + 2] = _pack(pos, len, prio);
      w->used += 3;
      w->words[obj_at + 1]++;
    }
  }
  return SVC_DECODE_OK;
}

bool wpm_next(const wpm_work_t *w, std::span<const uint8_t> data, wpm_cursor_t *c, property_access_t *a) noexcept {
  while (c->left == 0) {
    if (c->at + 2 > w->used) return false;
    c->object_id = w->words[c->at];
    c->left = w->words[c->at + 1];
    c->at += 2;
  }
  if (c->at + 3 > w->used) return false;
  const uint32_t packed = w->words[c->at + 2];
  const uint32_t pos = packed >> 17, len = packed >> 5 & 0xFFF;
  if (pos + len > data.size()) return false;
  *a = property_access_t{};
  a->object_id = c->object_id;
  a->property = w->words[c->at];
  a->array_index = w->words[c->at + 1];
  a->data = const_cast<uint8_t *>(data.data() + pos);
  a->length = static_cast<uint16_t>(len);
  a->priority = static_cast<uint8_t>(packed & 0x1F);
  c->at += 3;
  c->left--;
  return true;
}

namespace {

// One request at a time on the default loop: the work area is not on the stack.
wpm_work_t g_wpm;

// WritePropertyMultiple-Error: class and code in [0], the failing property in [1].
int _wpm_error_encode(std::span<uint8_t> out, uint8_t invoke_id, const property_access_t *a) noexcept {
  if (out.size() < 3) return -EMSGSIZE;
  out[0] = static_cast<uint8_t>(pdu_type::error) << 4;
  out[1] = invoke_id;
  out[2] = static_cast<uint8_t>(confirmed_service::write_prop_multiple);
  svc_out_t o{out.data(), out.size(), 3};
  o.put(encode_opening_tag(o.rest(), 0));
  o.put(encode_application_enumerated(o.rest(), a->err_class));
  o.put(encode_application_enumerated(o.rest(), a->err_code));
  o.put(encode_closing_tag(o.rest(), 0));
  o.put(encode_opening_tag(o.rest(), 1));
  o.put(encode_context_object_id(o.rest(), 0, a->object_id));
  o.put(encode_context_enumerated(o.rest(), 1, a->property));
  if (a->array_index != ARRAY_INDEX_NONE) o.put(encode_context_unsigned(o.rest(), 2, a->array_index));
  o.put(encode_closing_tag(o.rest(), 1));
  return o.result();
}

}  // namespace

void handler_write_property_multiple(app_layer_t *layer, confirmed_request_t *req, buf_t *reply,
                                     const bacnet_address_t *) noexcept {
  reply->length = 0;
  const std::span<const uint8_t> data{req->service_data, req->service_data_len};
  const int rc = wpm_decode_service_request(data, &g_wpm);
  if (rc != SVC_DECODE_OK) {
    LOG_WARN(app_log_level, "wpm service decode failed, reject reason: %u", static_cast<unsigned>(rc));
    svc_reply_reject(reply, req->invoke_id, rc);
    return;
  }
  wpm_cursor_t c{};
  property_access_t a{};
  while (wpm_next(&g_wpm, data, &c, &a)) {
    const int w = object_write_property(layer, &a, nullptr);
    if (w == 0) continue;
    svc_reply_write_failure(__func__, reply, req->invoke_id, &a, w, [&] {
      svc_reply_set(reply, _wpm_error_encode(svc_reply_room(reply), req->invoke_id, &a));
    });
    return;
  }
  svc_reply_simple_ack(reply, req->invoke_id, req->service_choice);
}
