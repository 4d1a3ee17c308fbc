// The one configuration reader behind every component's key table.
#include "platform/conf.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/log.h"

namespace {

// Standard texts, by the argument types each receives.
constexpr conf_msgs_t k_int_msgs = {
    "no %s defined, use %d", "too small %s(%d), use %d", "too large %s(%d), use %d",
    "invalid %s item type", "get %s item failed"};
constexpr conf_msgs_t k_double_msgs = {
    "no %s defined, use %f", "too small %s(%f), use %f", "too large %s(%f), use %f",
    "invalid %s item type", "get %s item failed"};
constexpr conf_msgs_t k_text_msgs = {
    "no %s defined, use %s", nullptr, nullptr, "invalid %s item type", "get %s item failed"};

const char *_msg(const conf_key_t &k, const char *conf_msgs_t::*which) noexcept {
  if (k.msgs != nullptr && k.msgs->*which != nullptr) return k.msgs->*which;
  const conf_msgs_t &std_msgs = k.kind == conf_kind_t::integer      ? k_int_msgs
                                : k.kind == conf_kind_t::number ? k_double_msgs
                                                                : k_text_msgs;
  return std_msgs.*which;
}

// The formats come from the key tables, so the compiler cannot check them here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
template <class... A>
void _log(const char *tag, const char *func, const char *fmt, A... args) noexcept {
  log_write(tag, func, fmt, args...);
}
#pragma GCC diagnostic pop

bool _type_ok(conf_kind_t kind, const json_item_t *n) noexcept {
  switch (kind) {
    case conf_kind_t::integer:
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
  return kind != conf_kind_t::integer && kind != conf_kind_t::number && kind != conf_kind_t::boolean;
}

int _clamp_int(double bound) noexcept {
  if (!(bound > INT_MIN)) return INT_MIN;
  if (bound >= INT_MAX) return INT_MAX;
  return static_cast<int>(bound);
}

// Takes the value of k (present: node, else its default) into v, with the
// messages of the rule. Returns 0 or -EINVAL.
int _take(const conf_key_t &k, json_item_t *node, const void *rec, conf_val_t *v,
          const char *func, int level) noexcept {
  conf_limits_t lim = k.lim;
  if (k.adjust != nullptr) k.adjust(rec, &lim);
  bool warn = level >= LOG_LVL_WARN;
  const bool warn_missing = (k.flags & CONF_WARN_MISSING) != 0;
  bool info = (warn_missing ? warn : level >= LOG_LVL_INFO) && (k.flags & CONF_QUIET) == 0;
  const char *missing_tag = warn_missing ? "[WARN]" : "[INFO]";
  if (node == nullptr) {
    if ((k.flags & CONF_REQUIRED) != 0) {
      _log("[ERROR]", func, _msg(k, &conf_msgs_t::absent), k.key);
      return -EINVAL;
    }
    switch (k.kind) {
      case conf_kind_t::integer:
        v->i = _clamp_int(lim.def);
        if (info) _log(missing_tag, func, _msg(k, &conf_msgs_t::missing), k.key, v->i);
        break;
      case conf_kind_t::number:
        v->d = lim.def;
        if (info) _log(missing_tag, func, _msg(k, &conf_msgs_t::missing), k.key, v->d);
        break;
      case conf_kind_t::boolean:
        v->b = lim.def != 0;
        if (info)
          _log(missing_tag, func, _msg(k, &conf_msgs_t::missing), k.key, v->b ? "true" : "false");
        break;
      case conf_kind_t::string:
        if (k.def_text == nullptr) break;
        if ((v->s = strdup(k.def_text)) == nullptr) {
          LOG_ERROR_AS(LOG_LEVEL_DEFAULT, func, "no memory for %s", k.key);
          return -ENOMEM;
        }
        if (info) _log(missing_tag, func, _msg(k, &conf_msgs_t::missing), k.key, k.def_text);
        break;
      case conf_kind_t::string_node:
      case conf_kind_t::object:
      case conf_kind_t::array:
      case conf_kind_t::node:
        // Nothing stands in for a node; only a line of the key's own says so.
        if (info && k.msgs != nullptr && k.msgs->missing != nullptr)
          _log(missing_tag, func, k.msgs->missing, k.key);
        break;
    }
    return 0;
  }
  if (!_type_ok(k.kind, node)) {
    _log("[ERROR]", func, _msg(k, &conf_msgs_t::bad_type), k.key);
    return -EINVAL;
  }
  switch (k.kind) {
    case conf_kind_t::integer: {
      int x = json_get_int(node);
      int lo = _clamp_int(lim.min);
      int hi = _clamp_int(lim.max);
      v->i = x;
      if (x < lo) {
        v->i = lo;
        if (warn) _log("[WARN]", func, _msg(k, &conf_msgs_t::too_small), k.key, x, lo);
      } else if (x > hi) {
        v->i = hi;
        if (warn) _log("[WARN]", func, _msg(k, &conf_msgs_t::too_large), k.key, x, hi);
      }
      break;
    }
    case conf_kind_t::number: {
      double x = node->number;
      v->d = x;
      if (!(x >= lim.min)) {  // NaN too
        v->d = lim.min;
        if (warn) _log("[WARN]", func, _msg(k, &conf_msgs_t::too_small), k.key, x, lim.min);
      } else if (x > lim.max) {
        v->d = lim.max;
        if (warn) _log("[WARN]", func, _msg(k, &conf_msgs_t::too_large), k.key, x, lim.max);
      }
      break;
    }
    case conf_kind_t::boolean:
      v->b = json_is_true(node);
      break;
    case conf_kind_t::string:
      if ((v->s = strdup(node->string)) == nullptr) {
        LOG_ERROR_AS(LOG_LEVEL_DEFAULT, func, "no memory for %s", k.key);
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
    case conf_kind_t::integer: memcpy(at, &v.i, sizeof v.i); break;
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
              const char *func, int level) noexcept {
  if (object == nullptr) {
    LOG_ERROR_AS(LOG_LEVEL_DEFAULT, func, "null argument");
    return -EINVAL;
  }
  if (!json_is_object(object)) {
    LOG_ERROR_AS(LOG_LEVEL_DEFAULT, func, "not json object");
    return -EINVAL;
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    const conf_key_t &k = keys[i];
    conf_val_t v{};
    json_item_t *node = json_get_object_item(object, k.key);
    int rc = _take(k, node, rec, &v, func, level);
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

int conf_warn_unknown(const json_item_t *object, const char *func, int level,
                      const char *fmt) noexcept {
  int n = 0;
  for (json_item_t *c : json_children(object)) {
    ++n;
    if (level >= LOG_LVL_WARN)
      _log("[WARN]", func, fmt ? fmt : "unknown key %s ignored", c->key ? c->key : "");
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
