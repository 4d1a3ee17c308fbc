// Configuration reading: every reader of app.conf, network.conf and
// update.conf describes its keys in one constexpr table and hands it to
// conf_read, so each default, clamp and type message is written once.
//
//   struct tsm_cfg_t { int apdu_timeout; int apdu_retries; };
//   constexpr conf_key_t k_tsm_keys[] = {
//     {.key = "apdu_timeout", .kind = conf_kind_t::integer, .lim = {6000, 2000, 60000},
//      .field = offsetof(tsm_cfg_t, apdu_timeout)},
//     {.key = "apdu_retries", .kind = conf_kind_t::integer, .lim = {3, 0, 10},
//      .field = offsetof(tsm_cfg_t, apdu_retries)},
//   };
//   if (conf_read(cfg, k_tsm_keys, &c, __func__, k_log_level) < 0) return -1;
//
// A reader of the elements of a list (a slave, a point) gives the element's
// name as the context: its texts then say "... in <name>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/json.h"

enum class conf_kind_t : uint8_t {
  integer,      // number, truncated and clamped to int, then to [min, max]: int field
  whole,        // number, checked against [min, max] as written, then truncated: int field
  number,       // number, clamped to [min, max]: double field
  boolean,      // true or false: bool field
  string,       // string, copied: char * field, malloc'd, freed by the owner
  string_node,  // string node, detached and handed over: json_item_t * field
  object,       // object, detached and handed over: json_item_t * field
  array,        // array, detached and handed over: json_item_t * field
  node,         // any value, detached and handed over: json_item_t * field
};

// Flags of a key.
inline constexpr uint8_t CONF_REQUIRED = 1;  // missing: error line, the read fails
inline constexpr uint8_t CONF_QUIET = 2;     // missing optional key: no information line
inline constexpr uint8_t CONF_WARN_MISSING = 4;  // missing optional key: the line is a warning
inline constexpr uint8_t CONF_REFUSE = 8;  // out of [min, max]: error line, the read fails (no clamp)

// Default and bounds of an integer or number key (boolean: def 0 or 1). The bounds
// always apply: an unbounded key gives the type's whole range.
struct conf_limits_t {
  double def;
  double min;
  double max;
};

// Texts that replace the standard ones for a key; a none member keeps the
// standard. Each text receives the arguments listed, the value and bound as
// int for integer keys and as double for number keys; a whole key gives the
// value as written (double) and the bound as int. With a context the texts
// receive it too, after the key or the value (a "(key, value, ctx, bound)"),
// and the standards are those in the second column.
struct conf_msgs_t {
  const char *missing = nullptr;    // info, optional key missing: (key, default); "no %s defined, use %d"
                          // ("%f" for number; boolean and string give the default as %s;
                          // node kinds get (key) and have no standard line); "no %s in %s, use %d"
  const char *too_small = nullptr;  // warning: (key, value, bound); "too small %s(%d), use %d";
                                    // "too small %s(%d) in %s, use %d"
  const char *too_large = nullptr;  // warning: (key, value, bound); "too large %s(%d), use %d";
                                    // "too large %s(%d) in %s, use %d"
  const char *bad_type = nullptr;   // error, the read fails: (key); "invalid %s item type";
                                    // "invalid %s item in %s"
  const char *absent = nullptr;     // error, required key missing: (key); "get %s item failed";
                                    // "invalid %s item in %s"
  const char *refused = nullptr;    // error, CONF_REFUSE key out of range: (key, value); "invalid %s(%d)";
                                    // "invalid %s(%d) in %s"
};

// A value handed to a setter; the setter takes over s and node.
struct conf_val_t {
  int i;
  double d;
  bool b;
  char *s;
  json_item_t *node;
};

// Members left out of a designated initializer keep these defaults.
struct conf_key_t {
  const char *key = nullptr;
  conf_kind_t kind = conf_kind_t::integer;
  uint8_t flags = 0;
  conf_limits_t lim = {0, 0, 0};
  size_t field = 0;  // offsetof the field in the reader's record
  // Used instead of the field when given: 0, or a negative code that fails the read.
  int (*set)(void *rec, const conf_val_t *v) = nullptr;
  // Adjusts default and bounds from fields read before (e.g. a default of
  // twice another key); called before the key is read.
  void (*adjust)(const void *rec, conf_limits_t *lim) = nullptr;
  const char *def_text = nullptr;  // String: default text copied when the key is missing, or none
  const conf_msgs_t *msgs = nullptr;
  const char *label = nullptr;  // the key's name in its texts, when not the key itself
};

// Reads the keys in table order from object into rec and deletes every
// member it used (all members of a duplicated key; the last one counts).
// Messages name `func` and follow `level`; with a context `ctx` they name it
// too and pass the log's rate limit (an element may be read after start-up,
// on a request). 0, or negative (-EINVAL for a null or non-object object, a
// wrong type, a refused value or a missing required key; a setter's code):
// then the fields this call filled are released again. Keys that the table
// does not name are left in place.
[[nodiscard]] int conf_read(json_item_t *object, std::span<const conf_key_t> keys, void *rec,
                            const char *func, int level, const char *ctx = nullptr) noexcept;

// Warns about every member left in object, with fmt (key) or the standard
// "unknown key %s ignored"; with a context, fmt receives (ctx, key) and the
// standard is "%s unknown item: %s". Returns their count; the object is not
// changed.
int conf_warn_unknown(const json_item_t *object, const char *func, int level,
                      const char *fmt = nullptr, const char *ctx = nullptr) noexcept;

// Frees the String and node fields of rec named by keys and sets them to none.
void conf_release(std::span<const conf_key_t> keys, void *rec) noexcept;
