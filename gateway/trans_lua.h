// Conversion scripts of the Modbus master: one sandboxed interpreter state
// (budget 65536 bytes) shared by every conversion script, the script records
// with their reference and error counts, the two conversion calls with their
// result checks, and the recovery when the state runs out of memory.
//
// A script is a text chunk that returns a Modbus-to-BACnet function f(info,
// raw) and/or a BACnet-to-Modbus function g(info, value) (each a function or
// nil). Loading and every call run under a quota of 10000 instructions.
//
// Threads: everything here runs on the default loop thread (or at start-up
// while the loop is held off), except the rebuild: trans_lua_queue_reclaim
// takes the state out of use and a pool worker unloads the heaviest script,
// runs the others again and swaps the state back in under el_sync. While the
// state is down, trans_lua_has_m2b/b2m answer false and no conversion runs.
// The records are not touched by the rebuild (it works on copies and writes
// them back while the loop is held), so the loop may read them at any time.
//
// Built without scripts (ROUTERD_NO_SCRIPTS) every script is refused with
// "routerd is built without scripts".
#pragma once

#include <cstdint>

#include "platform/list.h"

struct json_item_t;

// One conversion script.
struct trans_lua_script_t {
  list_link_t link;
  char *name = nullptr;      // the member name
  uint16_t references = 0;   // points that use the script
  uint16_t errors = 0;       // failed conversion calls (run-time errors and wrong results)
  int to_bacnet = -2;        // registry reference of f, -2 when none
  int to_modbus = -2;        // registry reference of g, -2 when none
  int chunk = -2;            // registry reference of the chunk, -2 once released
  int32_t reclaimed = 0;     // bytes that unloading its functions freed at the last rebuild
  uint8_t unloaded = 0;      // unloaded by a rebuild to reclaim memory
  uint8_t doomed = 0;        // freed while a rebuild ran: freed when it ends
};

// The point information handed to both functions (as a table).
struct trans_lua_info_t {
  uint8_t single = 2;       // byte order of single registers: 1 byte_reverse, else 2
  uint8_t bigint = 4;       // byte-order code of multi-register integers (1..4)
  uint8_t float_order = 4;  // the same for floats ("float" in the table)
  uint16_t regcnt = 1;      // the point's register count
  const char *pname = "";   // the point's name segment
  const char *pdesc = "";   // its description, "" when none
};

// Creates the conversion state when none exists (and no rebuild runs). 0, or
// -12 when it cannot be made (the state stays none).
int trans_lua_init() noexcept;

// Loads a script under "@" + name and runs its chunk. NULL on success (the
// record through `out` when given), else an error text: "null argument",
// "name is empty", "duplicated name", "invalid state", "not enough memory",
// a chunk-contract text or the interpreter's message (valid until the next
// call of this component).
const char *trans_lua_add_script(const char *name, const char *text, trans_lua_script_t **out) noexcept;

// The record with its reference count raised by one, or NULL.
trans_lua_script_t *trans_lua_script_get(const char *name) noexcept;
// Lowers the count (16-bit, wrapping); at 0 with the state in use the
// script's references are released: 0, else 1.
int trans_lua_script_put(trans_lua_script_t *s) noexcept;
[[nodiscard]] const char *trans_lua_script_name(const trans_lua_script_t *s) noexcept;
// True when the record exists, the state is in use and the function is set.
[[nodiscard]] bool trans_lua_has_m2b(const trans_lua_script_t *s) noexcept;
[[nodiscard]] bool trans_lua_has_b2m(const trans_lua_script_t *s) noexcept;

// f(info, raw) with raw the regcnt * 2 register bytes: NULL with *out set,
// "" when the script gives no value (nil or NaN), or an error text (valid
// until the next call of this component). "not enough memory" asks the
// caller to start trans_lua_queue_reclaim.
const char *trans_lua_to_bacnet(trans_lua_script_t *s, const trans_lua_info_t *info, const uint8_t *regs,
                                float *out) noexcept;
// g(info, value): NULL with the regcnt * 2 bytes of `out` filled, "" for no
// value, or an error text as above.
const char *trans_lua_to_modbus(trans_lua_script_t *s, const trans_lua_info_t *info, float value,
                                uint8_t *out) noexcept;

// True while no conversion state is in use.
[[nodiscard]] bool trans_lua_is_down() noexcept;
// Takes the state out of use and queues its rebuild on the thread pool (on
// no memory or a refused dispatch the state stays in use).
void trans_lua_queue_reclaim() noexcept;
// Frees every script, or only those no point uses; frees the state when no
// script is left.
void trans_lua_cleanup(bool unused_only) noexcept;
void trans_lua_script_free(trans_lua_script_t *s) noexcept;

// Adds "result" {"total_mem", "used_mem", "scripts": {name: {"reference",
// "error", "byteReclaimed", "reclaimed"}}} to reply. False when out of memory.
bool trans_lua_mib(json_item_t *reply) noexcept;

// Tests: waits until no rebuild is running; 0 or -110 after timeout_ms.
int trans_lua_reload_wait(unsigned timeout_ms) noexcept;
