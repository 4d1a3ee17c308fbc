// Value objects as both maps see them: the three families under one enum, a
// value in the object's terms as 32 bits (float bits for analog, the state,
// or 0/1), Present_Value, Relinquish_Default and the commanded state of any
// family, the texts of "get mapping mib", and the state that a map keeps per
// object to tell its own writes and a return to service from the others.
// Default event loop thread, or the process-wide lock held.
#pragma once

#include <bit>
#include <cstdint>

#include "app/object.h"
#include "platform/json.h"

enum class point_family_t : uint8_t { binary = 0, analog = 1, multistate = 2 };

[[nodiscard]] inline float point_value_float(uint32_t bits) noexcept { return std::bit_cast<float>(bits); }
[[nodiscard]] inline uint32_t point_float_bits(float v) noexcept { return std::bit_cast<uint32_t>(v); }

// obj is a value object of family f (commandable for the last three).
[[nodiscard]] uint32_t point_present(const object_t *obj, point_family_t f) noexcept;
// The creator's setter: no priority, an equal or invalid value changes nothing.
void point_present_set(object_t *obj, point_family_t f, uint32_t v) noexcept;
[[nodiscard]] uint32_t point_relinquish_default(const object_t *obj, point_family_t f) noexcept;
void point_relinquish_default_set(object_t *obj, point_family_t f, uint32_t v) noexcept;
// A priority holds a command.
[[nodiscard]] bool point_commanded(const object_t *obj, point_family_t f) noexcept;

// The MIB's value text: analog by float_to_text, the others "%u". out holds
// FLOAT_TEXT_SIZE bytes.
void point_value_text(char *out, point_family_t f, uint32_t v) noexcept;
// "BI".."MO" of a value object's type.
[[nodiscard]] const char *point_type_letters(uint32_t object_type) noexcept;
// Adds the object's member to the points of a "get mapping mib" report: key
// "<letters><instance % 1000>", text "<present>#<flags>#<field>" (flags: 1 out
// of service, 2 unreliable, 4 writable; the field value "" when there is none).
// False when out of memory.
[[nodiscard]] bool point_mib_add(json_item_t *points, const object_t *obj, point_family_t f, bool writable,
                                 const uint32_t *field) noexcept;

// ---- hooks ---------------------------------------------------------------------

// What a map keeps per object for its value hook.
struct point_hook_t {
  uint8_t applying : 1 = 0;  // the map writes the object: its hook keeps out
  uint8_t was_oos : 1 = 0;   // out of service at the last hook call
};

enum class point_service_t : uint8_t { in, out, back };

// Takes the object's out-of-service state, so that an object that starts
// out of service is seen coming back.
void point_hook_bind(point_hook_t *h, const object_t *obj) noexcept;
// The object in service, out of it, or back since the last call (which the
// hook makes on every call it does not keep out of).
[[nodiscard]] point_service_t point_hook_service(point_hook_t *h, const object_t *obj) noexcept;

// The map's own writes to the object, for the scope's life.
class point_applying_scope {
 public:
  explicit point_applying_scope(point_hook_t *h) noexcept : h_(h), was_(h->applying) { h->applying = 1; }
  ~point_applying_scope() { h_->applying = was_; }
  point_applying_scope(const point_applying_scope &) = delete;
  point_applying_scope &operator=(const point_applying_scope &) = delete;

 private:
  point_hook_t *h_;
  uint8_t was_;
};
