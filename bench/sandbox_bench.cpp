// Script sandbox figures: the cost of one conversion call (a small arithmetic
// function called with the point-information table and the raw registers)
// through the conversion runner, against the same call on a plain stock Lua
// state in the same run (target: at most 2x); and the time a call that uses
// its whole 10000-instruction quota takes to be stopped, spent on
// instructions and spent in the pattern matcher (target: under 5 ms).
//   sandbox_bench [calls]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifdef ROUTERD_HAVE_LUA
#include <lua.hpp>

#include "gateway/trans_lua.h"

namespace {

using bench_clock = std::chrono::steady_clock;

constexpr const char k_script[] =
    "return function(info, raw)\n"
    "  local hi, lo = raw:byte(1, 2)\n"
    "  return (hi * 256 + lo) * 0.1 + info.regcnt\n"
    "end\n";

double _ns_since(bench_clock::time_point t0, long n) {
  return std::chrono::duration<double, std::nano>(bench_clock::now() - t0).count() / static_cast<double>(n);
}

// The anchor: the same function, pushes and protected call on a stock state.
double _plain_call_ns(long calls, const uint8_t *regs) {
  lua_State *L = luaL_newstate();
  luaL_openlibs(L);
  if (luaL_loadstring(L, k_script) != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK) {
    fprintf(stderr, "plain state: %s\n", lua_tostring(L, -1));
    exit(1);
  }
  const int ref = luaL_ref(L, LUA_REGISTRYINDEX);
  double sum = 0;
  const auto t0 = bench_clock::now();
  for (long i = 0; i < calls; i++) {
    lua_settop(L, 0);
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    lua_createtable(L, 0, 6);
    for (const char *k : {"single", "bigint", "float", "regcnt"}) {
      lua_pushinteger(L, 2);
      lua_setfield(L, -2, k);
    }
    lua_pushstring(L, "point");
    lua_setfield(L, -2, "pname");
    lua_pushstring(L, "");
    lua_setfield(L, -2, "pdesc");
    lua_pushlstring(L, reinterpret_cast<const char *>(regs), 4);
    if (lua_pcall(L, 2, 1, 0) != LUA_OK) exit(1);
    sum += lua_tonumber(L, -1);
  }
  const double ns = _ns_since(t0, calls);
  lua_close(L);
  if (sum == 0) exit(1);
  return ns;
}

double _sandbox_call_ns(long calls, const uint8_t *regs) {
  trans_lua_script_t *s = nullptr;
  const char *err = trans_lua_add_script("bench", k_script, &s);
  if (err) {
    fprintf(stderr, "sandbox: %s\n", err);
    exit(1);
  }
  const trans_lua_info_t info{.single = 2, .bigint = 2, .float_order = 2, .regcnt = 2, .pname = "point", .pdesc = ""};
  double sum = 0;
  const auto t0 = bench_clock::now();
  for (long i = 0; i < calls; i++) {
    float v;
    if (trans_lua_to_bacnet(s, &info, regs, &v)) exit(1);
    sum += v;
  }
  const double ns = _ns_since(t0, calls);
  trans_lua_script_free(s);
  if (sum == 0) exit(1);
  return ns;
}

// Microseconds until a conversion that never ends is stopped by its quota.
double _quota_us(const char *name, const char *script) {
  trans_lua_script_t *s = nullptr;
  if (const char *err = trans_lua_add_script(name, script, &s)) {
    fprintf(stderr, "%s: %s\n", name, err);
    exit(1);
  }
  const trans_lua_info_t info{};
  const uint8_t regs[2] = {0, 0};
  std::vector<double> us;
  for (int i = 0; i < 21; i++) {
    float v;
    const auto t0 = bench_clock::now();
    const char *r = trans_lua_to_bacnet(s, &info, regs, &v);
    us.push_back(std::chrono::duration<double, std::micro>(bench_clock::now() - t0).count());
    if (!r || !strstr(r, "out of cpu quota")) {
      fprintf(stderr, "%s: %s\n", name, r ? r : "no error");
      exit(1);
    }
  }
  trans_lua_script_free(s);
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  const long calls = argc > 1 ? atol(argv[1]) : 200000;
  const uint8_t regs[4] = {0x01, 0x2c, 0x00, 0x00};
  if (trans_lua_init() != 0) return 1;
  // Interleaved rounds; the medians are printed.
  std::vector<double> plain, sandbox;
  for (int round = 0; round < 5; round++) {
    plain.push_back(_plain_call_ns(calls / 5, regs));
    sandbox.push_back(_sandbox_call_ns(calls / 5, regs));
  }
  std::sort(plain.begin(), plain.end());
  std::sort(sandbox.begin(), sandbox.end());
  const double p = plain[2], s = sandbox[2];
  printf("conversion call, plain stock state: %8.0f ns\n", p);
  printf("conversion call, sandbox runner:    %8.0f ns  (%.2fx plain; target at most 2x)\n", s, s / p);
  const double loop_us = _quota_us("loop", "return function() local n = 0 while true do n = n + 1 end end");
  const double match_us = _quota_us(
      "match", "local s = string.rep('a', 20000) return function() while true do s:find('.-b') end end");
  printf("10000-count quota used up on instructions: %7.0f us (target under 5000)\n", loop_us);
  printf("10000-count quota used up in the matcher:  %7.0f us (target under 5000)\n", match_us);
  trans_lua_cleanup(false);
  return s / p <= 2 && loop_us < 5000 && match_us < 5000 ? 0 : 2;
}

#else
int main() {
  printf("built without Lua: no sandbox figures\n");
  return 0;
}
#endif
