// The one configuration reader behind every component's key table.
#include "platform/conf.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/log.h"

namespace {

// Standard texts, by the argument types each receives: of a file's keys, and
// of an element's (given a context).
constexpr conf_msgs_t k_int_msgs = {
    "no %s defined, use %d", "too small %s(%d), use %d", "too large %s(%d), use %d",
    "invalid %s item type", "get %s item failed", "invalid %s(%d)"};
constexpr conf_msgs_t k_whole_msgs = {
    "no %s defined, use %d", "too small %s(%f), use %d", "too large %s(%f), use %d",
    "invalid %s item type", "get %s item failed", "invalid %s(%f)"};
constexpr conf_msgs_t k_double_msgs = {
    "no %s defined, use %f", "too small %s(%f), use %f", "too large %s(%f), use %f",
    "invalid %s item type", "get %s item failed", "invalid %s(%f)"};
constexpr conf_msgs_t k_text_msgs = {
    "no %s defined, use %s", nullptr, nullptr, "invalid %s item type", "get %s item failed", nullptr};
constexpr conf_msgs_t k_ctx_int_msgs = {
    "no %s in %s, use %d", "too small %s(%d) in %s, use %d", "too large %s(%d) in %s, use %d",
    "invalid %s item in %s", "invalid %s item in %s", "invalid %s(%d) in %s"};
constexpr conf_msgs_t k_ctx_whole_msgs = {
    "no %s in %s, use %d", "too small %s(%f) in %s, use %d", "too large %s(%f) in %s, use %d",
    "invalid %s item in %s", "invalid %s item in %s", "invalid %s(%f) in %s"};
constexpr conf_msgs_t k_ctx_double_msgs = {
    "no %s in %s, use %f", "too small %s(%f) in %s, use %f", "too large %s(%f) in %s, use %f",
    "invalid %s item in %s", "invalid %s item in %s", "invalid %s(%f) in %s"};
constexpr conf_msgs_t k_ctx_text_msgs = {
    "no %s in %s, use %s", nullptr, nullptr, "invalid %s item in %s", "invalid %s item in %s", nullptr};

using conf_msg_t = const char *conf_msgs_t::*;

const char *_msg(const conf_key_t &k, conf_msg_t which, bool ctx) noexcept {
  if (k.msgs != nullptr && k.msgs->*which != nullptr) return k.msgs->*which;
  switch (k.kind) {
    case conf_kind_t::integer: return (ctx ? k_ctx_int_msgs : k_int_msgs).*which;
    case conf_kind_t::whole: return (ctx ? k_ctx_whole_msgs : k_whole_msgs).*which;
    case conf_kind_t::number: return (ctx ? k_ctx_double_msgs : k_double_msgs).*which;
    default: return (ctx ? k_ctx_text_msgs : k_text_msgs).*which;
  }
}

// Where the lines go: the reader's name, level and context. An element's
// lines pass the limit, one place for each kind of text.
struct conf_out_t {
  const char *func;
  int level;
  const char *ctx;
};
constinit log_site_t g_sites[7];

// The formats come from the key tables, so the compiler cannot check them here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
template <class... A>
void _log(const char *tag, const char *func, const char *fmt, A... args) noexcept {
  log_write(tag, func, fmt, args...);
}
#pragma GCC diagnostic pop

bool _pass(const conf_out_t &o, int site, const char *tag, const char *fmt) noexcept {
  return o.ctx == nullptr || !log_detail::g_limit_on.load(std::memory_order_relaxed) ||
         log_site_pass(&g_sites[site], tag, o.func, fmt);
}

// A line of the key: (key[, ctx]), (key, value[, ctx]) or (key, value[, ctx], bound).
void _say(const conf_out_t &o, int site, const char *tag, const char *fmt, const char *key) noexcept {
  if (!_pass(o, site, tag, fmt)) return;
  if (o.ctx) _log(tag, o.func, fmt, key, o.ctx);
  else _log(tag, o.func, fmt, key);
}
template <class V>
void _say(const conf_out_t &o, int site, const char *tag, const char *fmt, const char *key, V v) noexcept {
  if (!_pass(o, site, tag, fmt)) return;
  if (o.ctx) _log(tag, o.func, fmt, key, v, o.ctx);
  else _log(tag, o.func, fmt, key, v);
}
template <class V, class B>
void _say(const conf_out_t &o, int site, const char *tag, const char *fmt, const char *key, V v,
          B bound) noexcept {
  if (!_pass(o, site, tag, fmt)) return;
  if (o.ctx) _log(tag, o.func, fmt, key, v, o.ctx, bound);
  else _log(tag, o.func, fmt, key, v, bound);
}
// The missing line: the context comes before the default.
template <class V>
void _say_missing(const conf_out_t &o, const char *tag, const char *fmt, const char *key,
                  V def) noexcept {
  if (!_pass(o, 0, tag, fmt)) return;
  if (o.ctx) _log(tag, o.func, fmt, key, o.ctx, def);
  else _log(tag, o.func, fmt, key, def);
}

bool _type_ok(conf_kind_t kind, const json_item_t *n) noexcept {
  switch (kind) {
    case conf_kind_t::integer:
    case conf_kind_t::whole:
    case conf_kind_t::number: return json_is_number(n);
    case conf_kind_t::boolean: return json_is_bool(n);
    case conf_kind_t::string:
    case conf_kind_t::string_node: return json_is_string(n);
    case conf_kind_t::object: return json_is_object(n);
    case conf_kind_t::array: return json_is_array(n);
    case conf_kind_t::node: return true;
  }
  return false;
}

bool _owns_memory(conf_kind_t kind) noexcept {
  return kind != conf_kind_t::integer && kind != conf_kind_t::whole &&
         kind != conf_kind_t::number && kind != conf_kind_t::boolean;
}

int _clamp_int(double bound) noexcept {
  if (!(bound > INT_MIN)) return INT_MIN;
  if (bound >= INT_MAX) return INT_MAX;
  return static_cast<int>(bound);
}

const char *_text_name(const conf_key_t &k) noexcept { return k.label != nullptr ? k.label : k.key; }

// The line sites of the limit, by text.
enum : int { k_site_missing, k_site_small, k_site_large, k_site_type, k_site_absent, k_site_refused, k_site_unknown };

// A value below lo or above hi: clamped with a warning, or refused with an
// error (-EINVAL). Shown is what the texts receive as the value.
template <class T, class S, class B>
int _range(const conf_key_t &k, const conf_out_t &o, T *v, S shown, B lo, B hi, T lo_v, T hi_v) noexcept {
  const char *name = _text_name(k);
  const bool refuse = (k.flags & CONF_REFUSE) != 0;
  const bool small = !(*v >= lo_v);  // NaN too
  if (!small && !(*v > hi_v)) return 0;
  if (refuse) {
    _say(o, k_site_refused, "[ERROR]", _msg(k, &conf_msgs_t::refused, o.ctx), name, shown);
    return -EINVAL;
  }
  *v = small ? lo_v : hi_v;
  if (o.level >= LOG_LVL_WARN) {
    if (small) _say(o, k_site_small, "[WARN]", _msg(k, &conf_msgs_t::too_small, o.ctx), name, shown, lo);
    else _say(o, k_site_large, "[WARN]", _msg(k, &conf_msgs_t::too_large, o.ctx), name, shown, hi);
  }
  return 0;
}

// Takes the value of k (present: node, else its default) into v, with the
// messages of the rule. Returns 0 or -EINVAL.
int _take(const conf_key_t &k, json_item_t *node, const void *rec, conf_val_t *v,
          const conf_out_t &o) noexcept {
  conf_limits_t lim = k.lim;
  if (k.adjust != nullptr) k.adjust(rec, &lim);
  const bool warn = o.level >= LOG_LVL_WARN;
  const bool warn_missing = (k.flags & CONF_WARN_MISSING) != 0;
  const bool info = (warn_missing ? warn : o.level >= LOG_LVL_INFO) && (k.flags & CONF_QUIET) == 0;
  const char *missing_tag = warn_missing ? "[WARN]" : "[INFO]";
  const bool ctx = o.ctx != nullptr;
  const char *name = _text_name(k);
  if (node == nullptr) {
    if ((k.flags & CONF_REQUIRED) != 0) {
      _say(o, k_site_absent, "[ERROR]", _msg(k, &conf_msgs_t::absent, ctx), name);
      return -EINVAL;
    }
    const char *missing = _msg(k, &conf_msgs_t::missing, ctx);
    switch (k.kind) {
      case conf_kind_t::integer:
      case conf_kind_t::whole:
        v->i = _clamp_int(std::trunc(lim.def));
        if (info) _say_missing(o, missing_tag, missing, name, v->i);
        break;
      case conf_kind_t::number:
        v->d = lim.def;
        if (info) _say_missing(o, missing_tag, missing, name, v->d);
        break;
      case conf_kind_t::boolean:
        v->b = lim.def != 0;
        if (info) _say_missing(o, missing_tag, missing, name, v->b ? "true" : "false");
        break;
      case conf_kind_t::string:
        if (k.def_text == nullptr) break;
        if ((v->s = strdup(k.def_text)) == nullptr) {
          LOG_ERROR_AS(LOG_LEVEL_DEFAULT, o.func, "no memory for %s", k.key);
          return -ENOMEM;
        }
        if (info) _say_missing(o, missing_tag, missing, name, k.def_text);
        break;
      case conf_kind_t::string_node:
      case conf_kind_t::object:
      case conf_kind_t::array:
      case conf_kind_t::node:
        // Nothing stands in for a node; only a line of the key's own says so.
        if (info && k.msgs != nullptr && k.msgs->missing != nullptr)
          _say(o, k_site_missing, missing_tag, k.msgs->missing, name);
        break;
    }
    return 0;
  }
  if (!_type_ok(k.kind, node)) {
    _say(o, k_site_type, "[ERROR]", _msg(k, &conf_msgs_t::bad_type, ctx), name);
    return -EINVAL;
  }
  switch (k.kind) {
    case conf_kind_t::integer: {
      const int x = json_get_int(node);
      const int lo = _clamp_int(lim.min);
      const int hi = _clamp_int(lim.max);
      v->i = x;
      return _range(k, o, &v->i, x, lo, hi, lo, hi);
    }
    case conf_kind_t::whole: {
      // Compared as written, so that 0.5 is below 1 and 10.5 above 10.
      double x = node->number;
      if (int rc = _range(k, o, &x, node->number, _clamp_int(lim.min), _clamp_int(lim.max), lim.min, lim.max);
          rc < 0)
        return rc;
      v->i = _clamp_int(std::trunc(x));
      return 0;
    }
    case conf_kind_t::number:
      v->d = node->number;
      return _range(k, o, &v->d, node->number, lim.min, lim.max, lim.min, lim.max);
    case conf_kind_t::boolean:
      v->b = json_is_true(node);
      break;
    case conf_kind_t::string:
      if ((v->s = strdup(node->string)) == nullptr) {
        LOG_ERROR_AS(LOG_LEVEL_DEFAULT, o.func, "no memory for %s", k.key);
        return -ENOMEM;
      }
      break;
    case conf_kind_t::string_node:
    case conf_kind_t::object:
    case conf_kind_t::array:
    case conf_kind_t::node:
      v->node = json_detach_item(node);
      break;
  }
  return 0;
}

void _store(const conf_key_t &k, void *rec, const conf_val_t &v) noexcept {
  char *at = static_cast<char *>(rec) + k.field;
  switch (k.kind) {
    case conf_kind_t::integer:
    case conf_kind_t::whole: memcpy(at, &v.i, sizeof v.i); break;
    case conf_kind_t::number: memcpy(at, &v.d, sizeof v.d); break;
    case conf_kind_t::boolean: memcpy(at, &v.b, sizeof v.b); break;
    case conf_kind_t::string: memcpy(at, &v.s, sizeof v.s); break;
    case conf_kind_t::string_node:
    case conf_kind_t::object:
    case conf_kind_t::array:
    case conf_kind_t::node: memcpy(at, &v.node, sizeof v.node); break;
  }
}

}  // namespace

int conf_read(json_item_t *object, std::span<const conf_key_t> keys, void *rec,
              const char *func, int level, const char *ctx) noexcept {
  if (object == nullptr) {
    LOG_ERROR_AS(LOG_LEVEL_DEFAULT, func, "null argument");
    return -EINVAL;
  }
  if (!json_is_object(object)) {
    LOG_ERROR_AS(LOG_LEVEL_DEFAULT, func, "not json object");
    return -EINVAL;
  }
  const conf_out_t out{func, level, ctx};
  for (size_t i = 0; i < keys.size(); ++i) {
    const conf_key_t &k = keys[i];
    conf_val_t v{};
    json_item_t *node = json_get_object_item(object, k.key);
    int rc = _take(k, node, rec, &v, out);
    if (rc == 0) {
      // Every member of the key goes, duplicates included (a node taken
      // over is already detached).
      json_delete_item_from_object(object, k.key);
      if (k.set != nullptr) rc = k.set(rec, &v);
      else _store(k, rec, v);
    }
    if (rc < 0) {
      conf_release(keys.first(i), rec);
      return rc;
    }
  }
  return 0;
}

int conf_warn_unknown(const json_item_t *object, const char *func, int level, const char *fmt,
                      const char *ctx) noexcept {
  const conf_out_t out{func, level, ctx};
  int n = 0;
  for (json_item_t *c : json_children(object)) {
    ++n;
    if (level < LOG_LVL_WARN) continue;
    const char *key = c->key ? c->key : "";
    if (!ctx) _log("[WARN]", func, fmt ? fmt : "unknown key %s ignored", key);
    else if (_pass(out, k_site_unknown, "[WARN]", fmt ? fmt : "%s unknown item: %s"))
      _log("[WARN]", func, fmt ? fmt : "%s unknown item: %s", ctx, key);
  }
  return n;
}

void conf_release(std::span<const conf_key_t> keys, void *rec) noexcept {
  for (const conf_key_t &k : keys) {
    if (k.set != nullptr || !_owns_memory(k.kind)) continue;
    char *at = static_cast<char *>(rec) + k.field;
    if (k.kind == conf_kind_t::string) {
      char *s;
      memcpy(&s, at, sizeof s);
      free(s);
      s = nullptr;
      memcpy(at, &s, sizeof s);
    } else {
      json_item_t *n;
      memcpy(&n, at, sizeof n);
      json_delete(n);
      n = nullptr;
      memcpy(at, &n, sizeof n);
    }
  }
}
