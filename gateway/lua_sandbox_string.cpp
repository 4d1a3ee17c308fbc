// The string library's pattern functions (find, match, gmatch, gsub) and rep,
// written after the reference manual's rules (section 6.4.1) so that every
// step charges the state's CPU quota: the stock matcher runs unbounded inside
// one instruction. A step is one pass over a pattern item, one character
// tried by an expansion or a balance, and one candidate position (plus one
// per 32 octets compared) of a plain search or back-reference. A step weighs
// k_step_weight of the quota's steps: a step takes about 9 ns, so with the
// hosts' 256 steps per count a 10000-count quota spent matching ends in
// about 3 ms, like a quota spent on instructions.
#include <cctype>
#include <cstring>

#include "gateway/lua_sandbox_internal.h"

namespace {

constexpr int k_max_captures = 32;  // LUA_MAXCAPTURES
constexpr int k_max_depth = 200;    // matcher recursion, as Lua's C-call bound
constexpr ptrdiff_t k_cap_unfinished = -1;
constexpr ptrdiff_t k_cap_position = -2;
constexpr char k_esc = '%';
constexpr char k_specials[] = "^$*+?.([%-";
constexpr int k_compare_step = 32;  // octets compared per extra step
constexpr int k_step_weight = 8;

struct match_state {
  const char *src_init;
  const char *src_end;
  const char *p_end;
  lua_State *L;
  sandbox_mem_t *mem;
  int depth;
  int level;
  struct {
    const char *init;
    ptrdiff_t len;
  } cap[k_max_captures];
};

inline void _step(match_state *ms) {
  sandbox_mem_t *m = ms->mem;
  if (m->quota_mode != 0 && (m->quota_left -= k_step_weight) <= 0) sandbox_steps(ms->L, m, 0);
}

// Mode 1 reloads the step budget at each matcher call.
inline void _reload(sandbox_mem_t *m) noexcept {
  if (m->quota_mode == 1) m->quota_left = m->quota_steps;
}

void _prepare(match_state *ms, lua_State *L, const char *s, size_t ls, const char *p, size_t lp) {
  ms->L = L;
  ms->mem = sandbox_mem_fast(L);
  ms->src_init = s;
  ms->src_end = s + ls;
  ms->p_end = p + lp;
  _reload(ms->mem);
}

inline void _restart(match_state *ms) noexcept {
  ms->level = 0;
  ms->depth = k_max_depth;
}

// End of the single-character class that starts at p.
const char *_class_end(match_state *ms, const char *p) {
  const char *end = ms->p_end;
  const char c = *p++;
  if (c == k_esc) {
    if (p >= end) luaL_error(ms->L, "malformed pattern (ends with '%%')");
    return p + 1;
  }
  if (c != '[') return p;
  if (p < end && *p == '^') p++;
  // The first character of a set is itself, even ']'.
  for (bool first = true;; first = false) {
    if (p >= end) luaL_error(ms->L, "malformed pattern (missing ']')");
    if (*p == ']' && !first) return p + 1;
    if (*p++ == k_esc) {
      if (p >= end) luaL_error(ms->L, "malformed pattern (missing ']')");
      p++;
    }
  }
}

bool _class_match(int c, int cl) noexcept {
  bool res;
  switch (tolower(cl)) {
    case 'a': res = isalpha(c); break;
    case 'c': res = iscntrl(c); break;
    case 'd': res = isdigit(c); break;
    case 'g': res = isgraph(c); break;
    case 'l': res = islower(c); break;
    case 'p': res = ispunct(c); break;
    case 's': res = isspace(c); break;
    case 'u': res = isupper(c); break;
    case 'w': res = isalnum(c); break;
    case 'x': res = isxdigit(c); break;
    default: return cl == c;
  }
  return isupper(cl) ? !res : res;
}

// p points at '[', last at the closing ']'.
bool _set_match(int c, const char *p, const char *last) noexcept {
  bool match = true;
  p++;
  if (*p == '^') {
    match = false;
    p++;
  }
  while (p < last) {
    if (*p == k_esc) {
      p++;
      if (_class_match(c, static_cast<unsigned char>(*p))) return match;
      p++;
    } else if (p[1] == '-' && p + 2 < last) {
      if (static_cast<unsigned char>(p[0]) <= c && c <= static_cast<unsigned char>(p[2])) return match;
      p += 3;
    } else {
      if (static_cast<unsigned char>(*p) == c) return match;
      p++;
    }
  }
  return !match;
}

bool _single_match(const match_state *ms, const char *s, const char *p, const char *ep) noexcept {
  if (s >= ms->src_end) return false;
  const int c = static_cast<unsigned char>(*s);
  switch (*p) {
    case '.': return true;
    case k_esc: return _class_match(c, static_cast<unsigned char>(p[1]));
    case '[': return _set_match(c, p, ep - 1);
    default: return static_cast<unsigned char>(*p) == c;
  }
}

const char *_match(match_state *ms, const char *s, const char *p);

const char *_match_balance(match_state *ms, const char *s, const char *p) {
  if (p + 1 >= ms->p_end) luaL_error(ms->L, "malformed pattern (missing arguments to '%%b')");
  if (s >= ms->src_end || *s != *p) return nullptr;
  const char open = p[0], close = p[1];
  int depth = 1;
  while (++s < ms->src_end) {
    _step(ms);
    if (*s == close) {
      if (--depth == 0) return s + 1;
    } else if (*s == open) {
      depth++;
    }
  }
  return nullptr;
}

const char *_max_expand(match_state *ms, const char *s, const char *p, const char *ep) {
  ptrdiff_t i = 0;
  while (_single_match(ms, s + i, p, ep)) {
    _step(ms);
    i++;
  }
  // Longest first, then back off one at a time.
  for (; i >= 0; i--) {
    const char *res = _match(ms, s + i, ep + 1);
    if (res) return res;
  }
  return nullptr;
}

const char *_min_expand(match_state *ms, const char *s, const char *p, const char *ep) {
  for (;;) {
    const char *res = _match(ms, s, ep + 1);
    if (res) return res;
    if (!_single_match(ms, s, p, ep)) return nullptr;
    s++;
  }
}

const char *_start_capture(match_state *ms, const char *s, const char *p, ptrdiff_t what) {
  if (ms->level >= k_max_captures) luaL_error(ms->L, "too many captures");
  ms->cap[ms->level].init = s;
  ms->cap[ms->level].len = what;
  ms->level++;
  const char *res = _match(ms, s, p);
  if (!res) ms->level--;
  return res;
}

const char *_end_capture(match_state *ms, const char *s, const char *p) {
  int l = ms->level - 1;
  while (l >= 0 && ms->cap[l].len != k_cap_unfinished) l--;
  if (l < 0) luaL_error(ms->L, "invalid pattern capture");
  ms->cap[l].len = s - ms->cap[l].init;
  const char *res = _match(ms, s, p);
  if (!res) ms->cap[l].len = k_cap_unfinished;
  return res;
}

// Charges a comparison of n octets.
inline void _compare_steps(match_state *ms, size_t n) {
  if (n >= k_compare_step) sandbox_steps(ms->L, ms->mem, static_cast<int64_t>(n / k_compare_step) * k_step_weight);
}

const char *_match_capture(match_state *ms, const char *s, int digit) {
  const int l = digit - '1';
  if (l < 0 || l >= ms->level || ms->cap[l].len == k_cap_unfinished)
    luaL_error(ms->L, "invalid capture index %%%d", l + 1);
  const size_t len = static_cast<size_t>(ms->cap[l].len);
  _compare_steps(ms, len);
  if (static_cast<size_t>(ms->src_end - s) >= len && memcmp(ms->cap[l].init, s, len) == 0) return s + len;
  return nullptr;
}

// The end of the match of pattern p at s, or null.
const char *_match(match_state *ms, const char *s, const char *p) {
  if (ms->depth-- == 0) luaL_error(ms->L, "pattern too complex");
  const char *end = ms->p_end;
  while (s) {
    _step(ms);
    if (p == end) break;
    if (*p == '(') {
      if (p + 1 < end && p[1] == ')')
        s = _start_capture(ms, s, p + 2, k_cap_position);
      else
        s = _start_capture(ms, s, p + 1, k_cap_unfinished);
      break;
    }
    if (*p == ')') {
      s = _end_capture(ms, s, p + 1);
      break;
    }
    if (*p == '$' && p + 1 == end) {
      if (s != ms->src_end) s = nullptr;
      break;
    }
    if (*p == k_esc && p + 1 < end) {
      if (p[1] == 'b') {
        s = _match_balance(ms, s, p + 2);
        if (s) p += 4;
        continue;
      }
      if (p[1] == 'f') {
        p += 2;
        if (p >= end || *p != '[') luaL_error(ms->L, "missing '[' after '%%f' in pattern");
        const char *ep = _class_end(ms, p);
        const int prev = (s == ms->src_init) ? 0 : static_cast<unsigned char>(s[-1]);
        const int cur = (s < ms->src_end) ? static_cast<unsigned char>(*s) : 0;
        if (!_set_match(prev, p, ep - 1) && _set_match(cur, p, ep - 1))
          p = ep;
        else
          s = nullptr;
        continue;
      }
      if (isdigit(static_cast<unsigned char>(p[1]))) {
        s = _match_capture(ms, s, p[1]);
        if (s) p += 2;
        continue;
      }
    }
    // A single-character class, maybe with a repetition suffix.
    const char *ep = _class_end(ms, p);
    const char suffix = ep < end ? *ep : '\0';
    if (!_single_match(ms, s, p, ep)) {
      if (suffix == '*' || suffix == '?' || suffix == '-') {
        p = ep + 1;  // may match empty
        continue;
      }
      s = nullptr;
      break;
    }
    if (suffix == '?') {
      const char *res = _match(ms, s + 1, ep + 1);
      if (res) {
        s = res;
        break;
      }
      p = ep + 1;
      continue;
    }
    if (suffix == '+') {
      s = _max_expand(ms, s + 1, p, ep);
      break;
    }
    if (suffix == '*') {
      s = _max_expand(ms, s, p, ep);
      break;
    }
    if (suffix == '-') {
      s = _min_expand(ms, s, p, ep);
      break;
    }
    s++;
    p = ep;
  }
  ms->depth++;
  return s;
}

// Capture i (the whole match s..e when the pattern has none); pushes it.
void _push_onecapture(match_state *ms, int i, const char *s, const char *e) {
  if (i >= ms->level) {
    if (i != 0) luaL_error(ms->L, "invalid capture index %%%d", i + 1);
    lua_pushlstring(ms->L, s, static_cast<size_t>(e - s));
    return;
  }
  const ptrdiff_t l = ms->cap[i].len;
  if (l == k_cap_unfinished) luaL_error(ms->L, "unfinished capture");
  if (l == k_cap_position)
    lua_pushinteger(ms->L, (ms->cap[i].init - ms->src_init) + 1);
  else
    lua_pushlstring(ms->L, ms->cap[i].init, static_cast<size_t>(l));
}

// Pushes the captures (the whole match when there are none and s is given).
int _push_captures(match_state *ms, const char *s, const char *e) {
  const int n = (ms->level == 0 && s) ? 1 : ms->level;
  luaL_checkstack(ms->L, n, "too many captures");
  for (int i = 0; i < n; i++) _push_onecapture(ms, i, s, e);
  return n;
}

// Start offset (0-based) of a relative initial position; may exceed len.
size_t _start_offset(lua_Integer pos, size_t len) noexcept {
  if (pos > 0) return static_cast<size_t>(pos) - 1;
  if (pos == 0) return 0;
  if (pos < -static_cast<lua_Integer>(len)) return 0;
  return len - static_cast<size_t>(-pos);
}

bool _no_specials(const char *p, size_t lp) noexcept {
  for (size_t i = 0; i < lp; i++)
    if (memchr(k_specials, p[i], sizeof k_specials - 1)) return false;
  return true;
}

// Plain search of p in s, one step per candidate position and per
// k_compare_step octets compared.
const char *_plain_find(match_state *ms, const char *s, size_t ls, const char *p, size_t lp) {
  if (lp == 0) return s;
  if (lp > ls) return nullptr;
  const char *last = s + (ls - lp);  // last candidate start
  while (s <= last) {
    const char *c = static_cast<const char *>(memchr(s, *p, static_cast<size_t>(last - s) + 1));
    if (!c) return nullptr;
    _step(ms);
    _compare_steps(ms, lp);
    if (memcmp(c + 1, p + 1, lp - 1) == 0) return c;
    s = c + 1;
  }
  return nullptr;
}

int _find_aux(lua_State *L, bool find) {
  size_t ls, lp;
  const char *s = luaL_checklstring(L, 1, &ls);
  const char *p = luaL_checklstring(L, 2, &lp);
  const size_t init = _start_offset(luaL_optinteger(L, 3, 1), ls);
  if (init > ls) {
    luaL_pushfail(L);
    return 1;
  }
  match_state ms;
  _prepare(&ms, L, s, ls, p, lp);
  if (find && (lua_toboolean(L, 4) || _no_specials(p, lp))) {
    const char *at = _plain_find(&ms, s + init, ls - init, p, lp);
    if (at) {
      lua_pushinteger(L, (at - s) + 1);
      lua_pushinteger(L, static_cast<lua_Integer>((at - s) + lp));
      return 2;
    }
    luaL_pushfail(L);
    return 1;
  }
  const bool anchor = lp > 0 && *p == '^';
  if (anchor) {
    p++;
    lp--;
  }
  ms.p_end = p + lp;
  const char *s1 = s + init;
  do {
    _restart(&ms);
    const char *e = _match(&ms, s1, p);
    if (e) {
      if (find) {
        lua_pushinteger(L, (s1 - s) + 1);
        lua_pushinteger(L, e - s);
        return _push_captures(&ms, nullptr, nullptr) + 2;
      }
      return _push_captures(&ms, s1, e);
    }
  } while (s1++ < ms.src_end && !anchor);
  luaL_pushfail(L);
  return 1;
}

int _str_find(lua_State *L) { return _find_aux(L, true); }
int _str_match(lua_State *L) { return _find_aux(L, false); }

// gmatch iterator; upvalues: subject, pattern, next offset, end of the last match (-1 none).
int _gmatch_aux(lua_State *L) {
  size_t ls, lp;
  const char *s = lua_tolstring(L, lua_upvalueindex(1), &ls);
  const char *p = lua_tolstring(L, lua_upvalueindex(2), &lp);
  const lua_Integer pos = lua_tointeger(L, lua_upvalueindex(3));
  const lua_Integer last = lua_tointeger(L, lua_upvalueindex(4));
  match_state ms;
  _prepare(&ms, L, s, ls, p, lp);
  for (const char *src = s + pos; src <= ms.src_end; src++) {
    _restart(&ms);
    const char *e = _match(&ms, src, p);
    if (e && e - s != last) {
      lua_pushinteger(L, e - s);
      lua_pushvalue(L, -1);
      lua_replace(L, lua_upvalueindex(3));
      lua_replace(L, lua_upvalueindex(4));
      return _push_captures(&ms, src, e);
    }
  }
  lua_pushinteger(L, static_cast<lua_Integer>(ls) + 1);
  lua_replace(L, lua_upvalueindex(3));
  return 0;
}

int _str_gmatch(lua_State *L) {
  size_t ls;
  luaL_checklstring(L, 1, &ls);
  luaL_checkstring(L, 2);
  size_t init = _start_offset(luaL_optinteger(L, 3, 1), ls);
  if (init > ls) init = ls + 1;  // nothing to match
  lua_settop(L, 2);
  lua_pushinteger(L, static_cast<lua_Integer>(init));
  lua_pushinteger(L, -1);
  lua_pushcclosure(L, _gmatch_aux, 4);
  return 1;
}

// Appends the replacement text of gsub's string argument.
void _add_string(match_state *ms, luaL_Buffer *b, const char *s, const char *e) {
  lua_State *L = ms->L;
  size_t l;
  const char *news = lua_tolstring(L, 3, &l);
  const char *end = news + l;
  const char *p;
  while ((p = static_cast<const char *>(memchr(news, k_esc, static_cast<size_t>(end - news))))) {
    luaL_addlstring(b, news, static_cast<size_t>(p - news));
    p++;
    if (p < end && *p == k_esc) {
      luaL_addchar(b, k_esc);
    } else if (p < end && *p == '0') {
      luaL_addlstring(b, s, static_cast<size_t>(e - s));
    } else if (p < end && isdigit(static_cast<unsigned char>(*p))) {
      _push_onecapture(ms, *p - '1', s, e);
      luaL_tolstring(L, -1, nullptr);
      lua_remove(L, -2);
      luaL_addvalue(b);
    } else {
      luaL_error(L, "invalid use of '%c' in replacement string", k_esc);
    }
    news = p + 1;
  }
  luaL_addlstring(b, news, static_cast<size_t>(end - news));
}

// Appends the replacement of the match s..e; false when it kept the match.
bool _add_value(match_state *ms, luaL_Buffer *b, const char *s, const char *e, int tr) {
  lua_State *L = ms->L;
  if (tr == LUA_TFUNCTION) {
    lua_pushvalue(L, 3);
    const int n = _push_captures(ms, s, e);
    lua_call(L, n, 1);
  } else if (tr == LUA_TTABLE) {
    _push_onecapture(ms, 0, s, e);
    lua_gettable(L, 3);
  } else {
    _add_string(ms, b, s, e);
    return true;
  }
  if (!lua_toboolean(L, -1)) {
    lua_pop(L, 1);
    luaL_addlstring(b, s, static_cast<size_t>(e - s));
    return false;
  }
  if (!lua_isstring(L, -1)) luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
  luaL_addvalue(b);
  return true;
}

int _str_gsub(lua_State *L) {
  size_t srcl, lp;
  const char *src = luaL_checklstring(L, 1, &srcl);
  const char *p = luaL_checklstring(L, 2, &lp);
  const char *last = nullptr;
  const int tr = lua_type(L, 3);
  const lua_Integer max_s = luaL_optinteger(L, 4, static_cast<lua_Integer>(srcl) + 1);
  luaL_argexpected(L, tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION || tr == LUA_TTABLE, 3,
                   "string/function/table");
  const bool anchor = lp > 0 && *p == '^';
  if (anchor) {
    p++;
    lp--;
  }
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  match_state ms;
  _prepare(&ms, L, src, srcl, p, lp);
  lua_Integer n = 0;
  bool changed = false;
  while (n < max_s) {
    _restart(&ms);
    const char *e = _match(&ms, src, p);
    if (e && e != last) {
      n++;
      changed = _add_value(&ms, &b, src, e, tr) || changed;
      src = last = e;
    } else if (src < ms.src_end) {
      luaL_addchar(&b, *src++);
    } else {
      break;
    }
    if (anchor) break;
  }
  if (!changed) {
    lua_pushvalue(L, 1);
  } else {
    luaL_addlstring(&b, src, static_cast<size_t>(ms.src_end - src));
    luaL_pushresult(&b);
  }
  lua_pushinteger(L, n);
  return 2;
}

// string.rep: an empty result at once, whatever the count; the copying
// charged one count per 256 octets.
int _str_rep(lua_State *L) {
  size_t l, lsep;
  const char *s = luaL_checklstring(L, 1, &l);
  const lua_Integer n = luaL_checkinteger(L, 2);
  const char *sep = luaL_optlstring(L, 3, "", &lsep);
  if (n <= 0 || l + lsep == 0) {
    lua_pushliteral(L, "");
    return 1;
  }
  constexpr size_t max_size =
      sizeof(size_t) < sizeof(lua_Integer) ? SIZE_MAX : static_cast<size_t>(LUA_MAXINTEGER);
  const size_t unit = l + lsep;
  if (unit < l || unit > max_size / static_cast<lua_Unsigned>(n)) return luaL_error(L, "resulting string too large");
  const size_t total = static_cast<size_t>(n) * unit - lsep;
  luaL_Buffer b;
  char *out = luaL_buffinitsize(L, &b, total);
  sandbox_charge(L, static_cast<int64_t>(total / 256));
  for (lua_Integer i = 0; i < n; i++) {
    memcpy(out, s, l);
    out += l;
    if (i + 1 < n && lsep > 0) {
      memcpy(out, sep, lsep);
      out += lsep;
    }
  }
  luaL_pushresultsize(&b, total);
  return 1;
}

constexpr luaL_Reg k_string_funcs[] = {
    {"find", _str_find}, {"match", _str_match}, {"gmatch", _str_gmatch},
    {"gsub", _str_gsub}, {"rep", _str_rep},     {nullptr, nullptr},
};

}  // namespace

void sandbox_string_open(lua_State *L, int index) {
  index = lua_absindex(L, index);
  for (const luaL_Reg *r = k_string_funcs; r->name; r++) {
    lua_pushcfunction(L, r->func);
    lua_setfield(L, index, r->name);
  }
}
