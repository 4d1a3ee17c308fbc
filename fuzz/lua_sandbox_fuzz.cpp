// Runs arbitrary chunks in a sandboxed state under the conversion budget and
// quota, then calls what they return the way the conversion runner does: no
// crash, no sanitizer report, no hang, and the budget holds after each call.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_util.h"

#ifdef ROUTERD_HAVE_LUA
#include "gateway/lua_sandbox.h"

namespace {

struct run_t {
  const uint8_t *data;
  size_t size;
};

int _run(lua_State *L) {
  const auto *run = static_cast<const run_t *>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  if (luaL_loadbufferx(L, reinterpret_cast<const char *>(run->data), run->size, "@fuzz", "t") != LUA_OK) return 0;
  sandbox_private_env(L);
  if (sandbox_pcall(L, 0, 2, 10000, sandbox_mem(L)) != LUA_OK) return 0;
  // Each returned function once more, as a conversion: (info, raw).
  for (int i = 1; i <= 2; i++) {
    if (!lua_isfunction(L, i)) continue;
    lua_pushvalue(L, i);
    lua_createtable(L, 0, 2);
    lua_pushinteger(L, 2);
    lua_setfield(L, -2, "regcnt");
    lua_pushlstring(L, "\x01\x02\x03\x04", 4);
    sandbox_pcall(L, 2, 1, 10000, sandbox_mem(L));
    lua_pop(L, 1);
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = (fuzz_quiet_stdout(), true);
  (void)quiet;
  sandbox_mem_t mem{.limit = 65536};
  lua_State *L = sandbox_new(&mem, nullptr, nullptr);
  fuzz_check(L != nullptr);
  run_t run{data, size};
  sandbox_cpcall(L, _run, &run);
  lua_settop(L, 0);
  lua_close(L);
  fuzz_check(mem.used == 0);
  return 0;
}
#else
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *, size_t) { return 0; }
#endif
