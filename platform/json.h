// JSON documents: a small DOM that parses, builds, edits and prints trees of
// nodes. Parse, print, duplicate and delete are iterative, so the depth of a
// document never touches the stack. No locks; a tree is used by one thread.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

enum class json_type_t : uint8_t {
  False = 0,
  True = 1,
  Null = 2,
  Number = 3,
  String = 4,
  Array = 5,
  Object = 6,
};

struct json_item_t;

// Children of an array or object: a circular list whose sentinel is the
// container itself. An empty container's head points at the container.
struct json_head_t {
  json_item_t *first;
  json_item_t *last;
};

// A node's place among its siblings: next/prev is a sibling or, at either end,
// the parent. Both are none while the node is not linked.
struct json_link_t {
  json_item_t *next;
  json_item_t *prev;
};

// One node. Read type, number, string and key directly; change the tree only
// through the functions below.
struct json_item_t {
  union {
    double number;      // Number
    char *string;       // String: NUL-terminated UTF-8, owned by the node
    json_head_t child;  // Array, Object
  };
  json_link_t sibling;
  char *key;          // member name; none for array elements and roots
  uint8_t const_key;  // 1: key is a constant the library neither copies nor frees
  json_type_t type;
};

// The item limit of json_parse (the daemon's documents and requests).
inline constexpr int JSON_ITEM_LIMIT = 65536;
// For the tools, which parse their files without a limit.
inline constexpr int JSON_NO_ITEM_LIMIT = INT_MAX;

// ---- Construction: a new unlinked node owned by the caller, or none when
// memory runs out.
json_item_t *json_create_null() noexcept;
json_item_t *json_create_true() noexcept;
json_item_t *json_create_false() noexcept;
json_item_t *json_create_bool(int b) noexcept;  // true when b != 0
json_item_t *json_create_number(double v) noexcept;
json_item_t *json_create_string(const char *text) noexcept;  // copies; none for no text
json_item_t *json_create_array() noexcept;
json_item_t *json_create_object() noexcept;
// A number when -2^53 <= v <= 2^53, else a string with the decimal text.
json_item_t *json_create_int64(int64_t v) noexcept;
// A number when v <= 2^53, else a string with the decimal text.
json_item_t *json_create_uint64(uint64_t v) noexcept;

// ---- Type tests; false for no node.
inline bool json_is_type(const json_item_t *n, json_type_t t) noexcept {
  return n != nullptr && n->type == t;
}
inline bool json_is_number(const json_item_t *n) noexcept { return json_is_type(n, json_type_t::Number); }
inline bool json_is_string(const json_item_t *n) noexcept { return json_is_type(n, json_type_t::String); }
inline bool json_is_array(const json_item_t *n) noexcept { return json_is_type(n, json_type_t::Array); }
inline bool json_is_object(const json_item_t *n) noexcept { return json_is_type(n, json_type_t::Object); }
inline bool json_is_null(const json_item_t *n) noexcept { return json_is_type(n, json_type_t::Null); }
inline bool json_is_true(const json_item_t *n) noexcept { return json_is_type(n, json_type_t::True); }
inline bool json_is_false(const json_item_t *n) noexcept { return json_is_type(n, json_type_t::False); }
inline bool json_is_bool(const json_item_t *n) noexcept { return json_is_true(n) || json_is_false(n); }
// The text of a string node, else none.
inline const char *json_get_string(const json_item_t *n) noexcept {
  return json_is_string(n) ? n->string : nullptr;
}

// ---- Lookup and walking. Returned nodes are borrowed from their tree.

// Member with exactly this key, searched from the last member back, so the
// last of duplicate keys wins; none when missing or object is not an object.
json_item_t *json_get_object_item(const json_item_t *object, const char *key) noexcept;
// True for an array or object with at least one child.
bool json_has_children(const json_item_t *node) noexcept;
json_item_t *json_first_child(const json_item_t *node) noexcept;
json_item_t *json_last_child(const json_item_t *node) noexcept;
// The following / preceding sibling; none at either end or when unlinked.
json_item_t *json_next(const json_item_t *item) noexcept;
json_item_t *json_prev(const json_item_t *item) noexcept;
// Number of children (0 for a non-container).
size_t json_child_count(const json_item_t *node) noexcept;
// Child number index (from 0) of an array or object, or none.
json_item_t *json_get_array_item(const json_item_t *array, size_t index) noexcept;

// Walk of a container's children that may unlink or delete the current child:
//   for (json_item_t *c : json_children(obj)) ...
class json_child_iter {
 public:
  json_child_iter(json_item_t *cur) noexcept : cur_(cur), next_(json_next(cur)) {}
  json_item_t *operator*() const noexcept { return cur_; }
  json_child_iter &operator++() noexcept {
    cur_ = next_;
    next_ = json_next(cur_);
    return *this;
  }
  bool operator!=(const json_child_iter &o) const noexcept { return cur_ != o.cur_; }

 private:
  json_item_t *cur_;
  json_item_t *next_;
};
struct json_child_range {
  json_item_t *first;
  json_child_iter begin() const noexcept { return json_child_iter(first); }
  json_child_iter end() const noexcept { return json_child_iter(nullptr); }
};
inline json_child_range json_children(const json_item_t *node) noexcept {
  return json_child_range{json_first_child(node)};
}

// ---- Conversions. The caller checks the type for json_get_int.

// Truncated toward zero and clamped to the int range; NaN and non-numbers give 0.
int json_get_int(const json_item_t *number) noexcept;
// None on success, else "null argument\r\n", "invalid json type", "value out
// of range" or "invalid value string". A number is truncated toward zero and
// must lie in [-2^63, 2^63); a string is wholly an integer: optional sign,
// then decimal, 0x hexadecimal or 0 octal. out may be none (a pure check).
const char *json_get_int64(const json_item_t *node, int64_t *out) noexcept;
// The same for [0, 2^64); a string with a minus sign is out of range unless it is zero.
const char *json_get_uint64(const json_item_t *node, uint64_t *out) noexcept;

// ---- Tree surgery. An item to be added must be unlinked; when it is linked,
// when the container has the wrong type, or when the item is the container
// or holds it (a cycle), nothing happens and the item stays with the caller.
// Each add returns true when the item was added (the container owns it now).
bool json_add_item_to_array(json_item_t *array, json_item_t *item) noexcept;
// Copies key into the item; nothing is added when the copy fails.
bool json_add_item_to_object(json_item_t *object, const char *key, json_item_t *item) noexcept;
// With a constant key, neither copied nor freed.
bool json_add_item_to_object_cs(json_item_t *object, const char *key, json_item_t *item) noexcept;
// Adds item under a constant key, taking it in any case: false (item freed)
// when it is none or cannot be added. So a chain of adds needs no cleanup.
bool json_add_or_free(json_item_t *object, const char *key, json_item_t *item) noexcept;
// The same with a new number or boolean.
bool json_add_number(json_item_t *object, const char *key, double value) noexcept;
bool json_add_bool(json_item_t *object, const char *key, bool value) noexcept;
// Unlinks item from its parent and drops its key; returns item, now the caller's.
json_item_t *json_detach_item(json_item_t *item) noexcept;
// The member found as by json_get_object_item, detached; or none.
json_item_t *json_detach_item_from_object(json_item_t *object, const char *key) noexcept;
// Deletes every member with key; 1 when there was one, else 0.
int json_delete_item_from_object(json_item_t *object, const char *key) noexcept;
// item takes the place and key of the member found as by json_get_object_item,
// which is deleted; 1, or 0 with nothing changed when no member has the key.
int json_replace_item_in_object(json_item_t *object, const char *key, json_item_t *item) noexcept;
// Detaches member key of source and replaces the same-named member of
// destination (1), or appends it under a copy of key (0); 0 and nothing done
// when source has no such member, when source is destination, or when the
// member holds destination.
int json_move_item(json_item_t *destination, json_item_t *source, const char *key) noexcept;
// Moves every member of source, in order, to the end of destination with its
// key; unless keep, same-named members of destination are deleted before each
// move. Source is left empty. 1, or 0 (nothing done) when either is missing or
// not an object, or when destination is source or lies inside it.
int json_merge_object(json_item_t *destination, json_item_t *source, int keep) noexcept;
// Deep copy with no key on its root, or none.
json_item_t *json_duplicate(const json_item_t *node) noexcept;
// Unlinks the node when linked and frees it with everything below it.
void json_delete(json_item_t *node) noexcept;

// ---- Parsing of a NUL-terminated text.

// Root, or none (also for item_limit <= 0). Every node counts against
// item_limit. With require_end only spaces may follow the root value. *end
// receives the position behind the root value (the failure position when the
// parse fails). Escapes other than JSON's, a \u without four hexadecimal
// digits or a surrogate half without its partner fail the parse, and so does
// a number beyond the double range unless allow_infinite (the tools, which
// print such numbers as null) makes it an infinity.
json_item_t *json_parse_opts(const char *text, const char **end, bool require_end,
                             int item_limit, bool allow_infinite = false) noexcept;
// json_parse_opts(text, none, false, JSON_ITEM_LIMIT).
json_item_t *json_parse(const char *text) noexcept;
// Where the calling thread's last parse failed, or none; reset by each parse.
const char *json_get_error_ptr() noexcept;

// ---- Printing: a malloc'd NUL-terminated text that the caller frees, or none.

// Compact (formatted = 0) or formatted with tabs; the buffer starts at
// prebuffer bytes and grows by powers of two.
char *json_print_buffered(const json_item_t *node, int prebuffer, int formatted) noexcept;
// Formatted, prebuffer 64, and every number that is not finite prints as null.
char *json_print(const json_item_t *node) noexcept;
