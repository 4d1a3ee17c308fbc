// Shared inside the sandbox: its library replacements in lua_sandbox_string.cpp.
#pragma once

#include "gateway/lua_sandbox.h"

// The budget record of a sandboxed state (its extra space holds it).
inline sandbox_mem_t *sandbox_mem_fast(lua_State *L) noexcept {
  return *static_cast<sandbox_mem_t **>(lua_getextraspace(L));
}

// Charges n matcher steps (quota mode 1 to 3; nothing in mode 0); raises
// "out of cpu quota" when the quota is used up.
void sandbox_steps(lua_State *L, sandbox_mem_t *m, int64_t n);

// Replaces find, match, gmatch, gsub and rep in the string table at `index`
// by the counting versions.
void sandbox_string_open(lua_State *L, int index);
