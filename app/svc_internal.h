// Pieces the service handlers share: the reply room, the short answer PDUs
// written into the reply, the failure line of a property access and the
// optional array index of a request.
#pragma once

#include <cerrno>
#include <cstdint>
#include <span>

#include "app/app_layer.h"
#include "app/enum_text.h"
#include "app/object.h"
#include "app/svc.h"
#include "app/svc_out.h"
#include "platform/buf.h"
#include "platform/log.h"

inline std::span<uint8_t> svc_reply_room(buf_t *reply) noexcept {
  return {reply->data, static_cast<size_t>(reply->limit - reply->data)};
}

// An encoder's result as the reply's length (nothing for a failure).
inline void svc_reply_set(buf_t *reply, int n) noexcept { reply->length = n > 0 ? static_cast<uint32_t>(n) : 0; }

inline void svc_reply_reject(buf_t *reply, uint8_t invoke_id, int reason) noexcept {
  svc_reply_set(reply, apdu_encode_reject(svc_reply_room(reply), invoke_id, static_cast<uint8_t>(reason)));
}

inline void svc_reply_abort(buf_t *reply, uint8_t invoke_id, uint32_t reason) noexcept {
  svc_reply_set(reply, apdu_encode_abort(svc_reply_room(reply), invoke_id, static_cast<uint8_t>(reason), true));
}

inline void svc_reply_error(buf_t *reply, uint8_t invoke_id, uint8_t service, uint32_t err_class,
                            uint32_t err_code) noexcept {
  svc_reply_set(reply, apdu_encode_error(svc_reply_room(reply), invoke_id, service, err_class, err_code));
}

inline void svc_reply_simple_ack(buf_t *reply, uint8_t invoke_id, uint8_t service) noexcept {
  svc_reply_set(reply, apdu_encode_simple_ack(svc_reply_room(reply), invoke_id, service));
}

// "object analog-input:#3 property present-value error: unknown-property",
// or "... abort: <reason>" after PROP_ABORT.
inline void svc_log_failure(const char *func, const property_access_t *a, int rc) noexcept {
  if (rc == PROP_ERROR)
    LOG_WARN_AS(app_log_level, func, "object %s:#%u property %s %s: %s",
                enum_text_object_type(object_id_type(a->object_id)), object_id_instance(a->object_id),
                enum_text_property(a->property), "error", enum_text_error_code(a->err_code));
  else
    LOG_WARN_AS(app_log_level, func, "object %s:#%u property %s %s: %s",
                enum_text_object_type(object_id_type(a->object_id)), object_id_instance(a->object_id),
                enum_text_property(a->property), "abort", enum_text_abort_reason(a->err_class));
}

// A field a tag decoder refused with rc: data ending inside it logs "missing
// argument", anything else the field's own line (with "(rc)" behind it when
// with_code); the reject reason to answer with.
inline int svc_refuse_field(const char *func, int rc, const char *what, bool with_code) noexcept {
  if (rc == TAG_SHORT) LOG_WARN_AS(app_log_level, func, "missing argument");
  else if (with_code) LOG_WARN_AS(app_log_level, func, "%s(%d)", what, rc);
  else LOG_WARN_AS(app_log_level, func, "%s", what);
  return static_cast<int>(svc_reject_from_tag(rc));
}

// Optional context-tagged array index: none when the next tag is not `tag`.
// SVC_DECODE_OK (octets taken in *used), or the reject reason after the
// line bad_text (does not decode) or big_text (0xFFFFFFFF).
inline int svc_decode_index(std::span<const uint8_t> in, uint8_t tag, uint32_t *idx, int *used, const char *func,
                            const char *bad_text, const char *big_text) noexcept {
  *idx = ARRAY_INDEX_NONE;
  *used = 0;
  if (in.empty() || !decode_is_context_tag(in, tag)) return SVC_DECODE_OK;
  const int n = decode_context_unsigned(in, tag, idx);
  if (n < 0) {
    LOG_WARN_AS(app_log_level, func, "%s", bad_text);
    return static_cast<int>(reject_reason::invalid_tag);
  }
  if (*idx == ARRAY_INDEX_NONE) {
    LOG_WARN_AS(app_log_level, func, "%s", big_text);
    return static_cast<int>(reject_reason::parameter_out_of_range);
  }
  *used = n;
  return SVC_DECODE_OK;
}

// A write-side failure of object_write_property as the reply: the Error
// form `error` writes (logged), an Abort, or nothing for another result.
template <class ErrorFn>
void svc_reply_write_failure(const char *func, buf_t *reply, uint8_t invoke_id, const property_access_t *a, int rc,
                             ErrorFn error) noexcept {
  if (rc == PROP_ERROR) {
    svc_log_failure(func, a, rc);
    error();
  } else if (rc == PROP_ABORT) {
    svc_log_failure(func, a, rc);
    svc_reply_abort(reply, invoke_id, a->err_class);
  } else {
    LOG_ERROR_AS(app_log_level, func, "unknown error(%d)", rc);
  }
}
