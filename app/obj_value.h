// Value object classes: binary, analog and multi-state inputs, outputs and
// values. Each family shares one record and one set of present-value
// setters; outputs and commandable values keep 16 priority slots and a
// relinquish default. The creator keeps the objects current through the
// setters and learns of every change through value_hook.
// Default event loop thread, or the process-wide lock held.
#pragma once

#include <cstdint>

#include "app/cov.h"
#include "app/object.h"
#include "platform/text.h"

inline constexpr uint32_t OBJECT_ANALOG_OUTPUT = 1;
inline constexpr uint32_t OBJECT_ANALOG_VALUE = 2;
inline constexpr uint32_t OBJECT_BINARY_INPUT = 3;
inline constexpr uint32_t OBJECT_BINARY_OUTPUT = 4;
inline constexpr uint32_t OBJECT_BINARY_VALUE = 5;
inline constexpr uint32_t OBJECT_MULTI_STATE_INPUT = 13;
inline constexpr uint32_t OBJECT_MULTI_STATE_OUTPUT = 14;
inline constexpr uint32_t OBJECT_MULTI_STATE_VALUE = 19;

inline constexpr uint32_t PROP_ACTIVE_TEXT = 4;
inline constexpr uint32_t PROP_COV_INCREMENT = 22;
inline constexpr uint32_t PROP_INACTIVE_TEXT = 46;
inline constexpr uint32_t PROP_NUMBER_OF_STATES = 74;
inline constexpr uint32_t PROP_POLARITY = 84;
inline constexpr uint32_t PROP_PRIORITY_ARRAY = 87;
inline constexpr uint32_t PROP_RELINQUISH_DEFAULT = 104;
inline constexpr uint32_t PROP_STATE_TEXT = 110;
inline constexpr uint32_t PROP_UNITS = 117;

// Slot k holds priority k + 1; active slot 16: relinquished.
inline constexpr uint8_t PRIORITY_SLOTS = 16;
inline constexpr uint8_t SLOT_RELINQUISHED = 16;
// Priority 6 (minimum on/off) is not writable.
inline constexpr uint8_t PRIORITY_MINIMUM_ON_OFF = 6;

template <class V>
struct command_slots_t {
  V slot[PRIORITY_SLOTS];
  V relinquish_default;
  uint16_t mask;   // bit k: slot k commanded
  uint8_t active;  // lowest commanded slot, SLOT_RELINQUISHED for none
};

// State texts with their count: a reader never goes past the texts the
// creator gave, whatever Number_Of_States says.
struct state_texts_t {
  const text_array_t *texts;  // not owned; NULL: none
  uint32_t count;
};

struct binary_object_t : cov_object_t {
  uint8_t present;   // 0 inactive, 1 active
  uint8_t polarity;
  uint8_t reported;
  state_texts_t texts;  // inactive first
};
struct binary_output_t : binary_object_t {
  command_slots_t<uint8_t> cmd;
};

struct analog_object_t : cov_object_t {
  float present;
  uint32_t units;
  float reported;
  float cov_increment;
};
struct analog_output_t : analog_object_t {
  command_slots_t<float> cmd;
};

struct multistate_object_t : cov_object_t {
  uint32_t present;  // 1..states
  uint32_t states;   // at least 1
  uint32_t reported;
  state_texts_t texts;  // one per state
};
struct multistate_output_t : multistate_object_t {
  command_slots_t<uint32_t> cmd;
};

// Class getters: built on first use and cached; NULL when that fails (logged).
object_cls_t *object_cls_get_bi() noexcept;
object_cls_t *object_cls_get_bo() noexcept;
object_cls_t *object_cls_get_bv() noexcept;
object_cls_t *object_cls_get_bv_writable() noexcept;
object_cls_t *object_cls_get_bv_commandable() noexcept;
object_cls_t *object_cls_get_ai() noexcept;
object_cls_t *object_cls_get_ao() noexcept;
object_cls_t *object_cls_get_av() noexcept;
object_cls_t *object_cls_get_av_writable() noexcept;
object_cls_t *object_cls_get_av_commandable() noexcept;
object_cls_t *object_cls_get_msi() noexcept;
object_cls_t *object_cls_get_mso() noexcept;
object_cls_t *object_cls_get_msv() noexcept;
object_cls_t *object_cls_get_msv_writable() noexcept;
object_cls_t *object_cls_get_msv_commandable() noexcept;

// Present-value setters of the creator (and of the commanding below): an
// equal or invalid value changes nothing; otherwise stored, value_hook
// called, and the change reported (analog: once it moved by COV_Increment
// from the last reported value).
void bi_present_value_set(object_t *obj, uint8_t value) noexcept;
void ai_present_value_set(object_t *obj, float value) noexcept;
void msi_present_value_set(object_t *obj, uint32_t value) noexcept;

// Relinquish defaults; while nothing is commanded the present value follows.
void bo_relinguish_default_set(object_t *obj, uint8_t value) noexcept;
void ao_relinguish_default_set(object_t *obj, float value) noexcept;
void mso_relinguish_default_set(object_t *obj, uint32_t value) noexcept;

// Commanding at a priority 1..16: 1 done, 0 refused (logged, nothing changed).
[[nodiscard]] int bo_present_value_set(object_t *obj, uint8_t value, uint32_t priority) noexcept;
[[nodiscard]] int ao_present_value_set(object_t *obj, float value, uint32_t priority) noexcept;
[[nodiscard]] int mso_present_value_set(object_t *obj, uint32_t value, uint32_t priority) noexcept;
[[nodiscard]] int bo_present_value_relinquish(object_t *obj, uint32_t priority) noexcept;
[[nodiscard]] int ao_present_value_relinquish(object_t *obj, uint32_t priority) noexcept;
[[nodiscard]] int mso_present_value_relinquish(object_t *obj, uint32_t priority) noexcept;
