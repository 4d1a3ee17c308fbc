// The script sandbox on the real Debian Lua 5.4: each hostile row ends in the
// sandbox within 100 ms with its error, and the same row on a plain stock
// state (with the same count hook, under a short alarm) shows the hole.
#include <gtest/gtest.h>

#ifdef ROUTERD_HAVE_LUA

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gateway/lua_sandbox.h"
#include "platform/el.h"
#include "platform/tp.h"

namespace {

constexpr int k_count = 10000;

// What the host installs: a list and a table whose metatable stores absent
// fields in a place of its own.
int _install(lua_State *L) {
  const char *code =
      "list = {10, 20, 30}\n"
      "local store = {}\n"
      "host = setmetatable({present = 1}, {__newindex = function(t, k, v) store[k] = v end,\n"
      "                                    __index = function(t, k) return store[k] end})\n";
  if (luaL_loadstring(L, code) != LUA_OK) lua_error(L);
  lua_call(L, 0, 0);
  return 0;
}

// The outcome of a run as text: "ok:<first result>" or "err:<message>"
// (the message without its traceback).
std::string _outcome(lua_State *L, int status) {
  if (status == LUA_OK) {
    if (lua_gettop(L) == 0) return "ok:";
    const int t = lua_type(L, 1);
    if (t == LUA_TSTRING || t == LUA_TNUMBER) return std::string("ok:") + lua_tostring(L, 1);
    if (t == LUA_TBOOLEAN) return lua_toboolean(L, 1) ? "ok:true" : "ok:false";
    return std::string("ok:") + luaL_typename(L, 1);
  }
  const char *msg = lua_tostring(L, -1);
  std::string s = msg ? msg : luaL_typename(L, -1);
  const size_t nl = s.find("\nstack traceback");
  if (nl != std::string::npos && nl > 0) s.resize(nl);
  return "err:" + s;
}

struct chunk_run {
  const char *text;
  int count;
  std::string result;
};

// In a protected call: load the chunk as "@row", give it its own environment
// and run it under the quota.
int _run_protected(lua_State *L) {
  auto *run = static_cast<chunk_run *>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  int status = luaL_loadbufferx(L, run->text, strlen(run->text), "@row", "t");
  if (status == LUA_OK) {
    sandbox_private_env(L);
    status = sandbox_pcall(L, 0, 1, run->count, sandbox_mem(L));
  }
  run->result = _outcome(L, status);
  lua_settop(L, 0);
  return 0;
}

std::string _sandbox_run(lua_State *L, const char *text, int count = k_count) {
  chunk_run run{text, count, {}};
  const int status = sandbox_cpcall(L, _run_protected, &run);
  if (status != LUA_OK) {
    run.result = _outcome(L, status);
    lua_settop(L, 0);
  }
  return run.result;
}

// The interpreter's own count hook of the design (no sandbox): re-arms for
// every instruction and raises.
void _stock_hook(lua_State *L, lua_Debug *) {
  lua_sethook(L, _stock_hook, LUA_MASKCOUNT, 1);
  luaL_error(L, "out of cpu quota");
}

std::string _stock_chunk(lua_State *L, const char *text) {
  lua_settop(L, 0);
  int status = luaL_loadbufferx(L, text, strlen(text), "@row", "t");
  if (status == LUA_OK) {
    lua_sethook(L, _stock_hook, LUA_MASKCOUNT, k_count);
    status = lua_pcall(L, 0, 1, 0);
    lua_sethook(L, nullptr, 0, 0);
  }
  std::string r = _outcome(L, status);
  lua_settop(L, 0);
  return r;
}

// Runs prep (outcome ignored) and text on a plain stock state in a child
// process killed by a 300 ms alarm; "hang" when the alarm ended it,
// "crash" for another signal. The state is closed after the run, as the
// daemon would close it.
std::string _stock_run(const char *prep, const char *text) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    itimerval t{};
    t.it_value.tv_usec = 300000;
    setitimer(ITIMER_REAL, &t, nullptr);
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    if (prep) _stock_chunk(L, prep);
    const std::string r = _stock_chunk(L, text);
    lua_close(L);
    if (write(fds[1], r.data(), r.size()) < 0) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  std::string r;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (WIFSIGNALED(st)) return WTERMSIG(st) == SIGALRM ? "hang" : "crash";
  return r;
}

double _cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

class LuaSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *err = nullptr;
    L_ = sandbox_new(&mem_, _install, &err);
    ASSERT_NE(L_, nullptr) << err;
  }
  void TearDown() override {
    if (L_) lua_close(L_);
  }
  sandbox_mem_t mem_{.limit = 1 << 20};
  lua_State *L_ = nullptr;
};

struct row_t {
  const char *name;
  const char *prep;   // run first in the same state, outcome ignored
  const char *chunk;
  const char *expect;  // prefix of the sandbox's outcome
  const char *stock;   // prefix of the stock state's outcome; null: not a hole of it
};

constexpr const char k_ro[] = "err:row:1: write to read-only table";
constexpr const char k_quota[] = "err:row:1: out of cpu quota";

constexpr row_t k_rows[] = {
    // The design's own edge cases.
    {"upper := nil", nullptr, "string.upper = nil", k_ro, "ok:"},
    {"rawset string", nullptr, "rawset(string, 'x', 1)", k_ro, "ok:"},
    {"setmetatable _G", nullptr, "setmetatable(_G, {})", k_ro, "ok:"},
    {"insert into math", nullptr, "table.insert(math, 1)", "err:write to read-only table", "ok:"},
    {"chunk global", nullptr, "x = 5 return x", "ok:5", nullptr},
    {"global of another chunk", "x = 5", "return x", "ok:nil", "ok:5"},
    {"endless loop", nullptr, "\n\nwhile true do end", "err:row:3: out of cpu quota", nullptr},
    {"pcall keeps no loop", nullptr, "while true do pcall(function() while true do end end) end", k_quota, nullptr},
    {"never-matching find", nullptr, "local s = string.rep('a', 100000) return string.find(s, '.-b')", k_quota,
     "hang"},
    {"binary chunk", nullptr, "return select(2, load(string.dump(function() end)))",
     "ok:attempt to load a binary chunk (mode is 't')", "ok:nil"},
    {"libraries left out", nullptr,
     "return collectgarbage or dofile or loadfile or require or io or os or debug or package or coroutine",
     "ok:nil", "ok:function"},
    {"absent field to __newindex", nullptr, "host.absent = 7 return host.absent", "ok:7", nullptr},
    {"present field of __newindex table", nullptr, "host.present = 2", k_ro, nullptr},
    // Holes of the stock interpreter.
    {"xpcall handler loops", nullptr,
     "xpcall(function() while true do end end, function(e) while true do end end)", k_quota, "hang"},
    {"__gc finalizer", nullptr, "setmetatable({}, {__gc = function() while true do end end})",
     "err:row:1: __gc metamethod not allowed", "hang"},
    {"rep of empty", nullptr, "return #string.rep('', 1 << 40)", "ok:0", "hang"},
    {"rep of empty with empty sep", nullptr, "return #string.rep('', 1 << 40, '')", "ok:0", "hang"},
    // Far over the budget, and within a 32-bit size_t (past it, rep refuses before allocating).
    {"rep too large", nullptr, "return string.rep('x', 1 << 30)", "err:not enough memory", nullptr},
    {"move of nothing", nullptr, "table.move({}, 1, 1 << 40, 2)", k_quota, "hang"},
    {"insert with huge __len", nullptr,
     "table.insert(setmetatable({}, {__len = function() return 1 << 50 end}), 1, 0)", k_quota, "hang"},
    {"remove with huge __len", nullptr,
     "table.remove(setmetatable({}, {__len = function() return 1 << 50 end}), 1)", k_quota, "hang"},
    {"sort with a C comparison", nullptr,
     "table.sort(setmetatable({}, {__len = function() return (1 << 31) - 2 end, __index = {}}), rawequal)",
     "err:out of cpu quota", "hang"},
    {"gsub never matching", nullptr, "return (string.gsub(string.rep('a', 100000), '.-b', ''))", k_quota, "hang"},
    {"gmatch never matching", nullptr, "for m in string.gmatch(string.rep('a', 100000), '.-b') do end", k_quota,
     "hang"},
    {"plain find", nullptr,
     "local s = string.rep('a', 400000) return string.find(s, string.rep('a', 200000) .. 'b', 1, true)", k_quota,
     "hang"},
    {"string metatable cleared", nullptr, "getmetatable('').__index = nil", k_ro, "ok:"},
    {"string metatable shared", "getmetatable('').__index = nil", "return ('x'):upper()", "ok:X",
     "err:row:1: attempt to index a string value"},
    {"string methods", nullptr, "getmetatable('').__index.upper = nil", k_ro, "ok:"},
    {"load without environment", nullptr, "load('x = 1')()", "err:[string \"x = 1\"]:1: write to read-only table",
     "ok:"},
    {"_G._G", nullptr, "_G._G.x = 1", k_ro, "ok:"},
    {"pairs hands out no real table", nullptr, "local f, s = pairs(string) s.x = 1", k_ro, "ok:"},
    {"nested tables", nullptr, "for k, v in pairs(_G) do if type(v) == 'table' then v.x = 1 end end", k_ro, "ok:"},
    {"reader loops", nullptr, "return load(function() return ' ' end)", "err:out of cpu quota", nullptr},
    {"caught memory errors", nullptr, "while true do pcall(string.rep, 'x', 4 << 20) end", k_quota, nullptr},
    {"close handler loops", nullptr,
     "do local x <close> = setmetatable({}, {__close = function() while true do end end}) end", k_quota, nullptr},
    {"error object's __tostring", nullptr,
     "error(setmetatable({}, {__tostring = function() while true do end end}))", "err:stack traceback", nullptr},
    // What the proxies must still give.
    {"rawget through", nullptr, "return rawget(string, 'upper') == string.upper", "ok:true", nullptr},
    {"length", nullptr, "return #list + rawlen(list)", "ok:6", nullptr},
    {"pairs", nullptr, "local s = 0 for _, v in pairs(list) do s = s + v end return s", "ok:60", nullptr},
    {"ipairs", nullptr, "local s = 0 for _, v in ipairs(list) do s = s + v end return s", "ok:60", nullptr},
    {"next", nullptr, "return select(2, next(list, 1))", "ok:20", nullptr},
    {"_G._G is _G", nullptr, "return _G._G == _G and _G == getmetatable(_ENV).__index", "ok:true", nullptr},
    {"metatable of a library", nullptr, "return getmetatable(string)", "ok:nil", nullptr},
    {"string index", nullptr, "return getmetatable('').__index == string and ('x'):rep(3)", "ok:xxx", nullptr},
    {"frozen metatable reused", nullptr, "return setmetatable({}, getmetatable('')).upper == string.upper",
     "ok:true", nullptr},
    {"xpcall result", nullptr, "return select(2, xpcall(error, function(e) return 'h:' .. e end, 'boom'))",
     "ok:h:boom", nullptr},
    {"xpcall cannot keep running", nullptr, "xpcall(function() while true do end end, function(e) return e end)",
     k_quota, nullptr},
    {"patterns", nullptr,
     "return table.concat({string.find('hello world', 'o w'), string.match('key=val', '(%w+)=(%w+)'),"
     " (string.gsub('abc', '%w', '%0%0')), string.match(' x ', '()x()'), string.find('a.b', '.', 1, true),"
     " string.match('[[x]]', '%b[]'), string.match('THE (quick) fox', '%f[%a]%a+', 5),"
     " (string.gsub('hello', '(l)(l)', '%2%1')), string.match('aaa', '^(a-)a$'), string.match('x = 1', '%s*=%s*()')}, ',')",
     "ok:5,key,aabbcc,2,2,[[x]],quick,hello,aa,5", nullptr},
    {"gmatch", nullptr, "local t = {} for k, v in string.gmatch('a=1, b=2', '(%w+)=(%w+)') do t[#t + 1] = k .. v end"
     " for w in ('one two'):gmatch('%a+', 4) do t[#t + 1] = w end return table.concat(t, ' ')", "ok:a1 b2 two",
     nullptr},
    {"gsub forms", nullptr,
     "return table.concat({string.gsub('abc', '', '-')}, ',') .. ' ' .. (string.gsub('hello world', '%w+', {hello = 'HI'}))"
     " .. ' ' .. (string.gsub('abc', 'b', function(c) return c:upper() end)) .. ' ' .. (string.gsub('aaa', 'a', 'b', 2))",
     "ok:-a-b-c-,4 HI world aBc bba", nullptr},
    {"malformed pattern", nullptr, "string.find('a', '[a')", "err:row:1: malformed pattern (missing ']')", nullptr},
    {"sort still sorts", nullptr, "local t = {3, 1, 2} table.sort(t) table.sort(t, function(a, b) return a > b end)"
     " return table.concat(t)", "ok:321", nullptr},
    {"table functions still work", nullptr,
     "local t = {1, 2, 3} table.insert(t, 1, 0) table.insert(t, 4) table.remove(t, 2)"
     " return table.concat(table.move(t, 1, 4, 2, {9}), ',')", "ok:9,0,2,3,4", nullptr},
};

TEST_F(LuaSandbox, HostileRowsEndAndTheStockHolesAreReal) {
  for (const row_t &r : k_rows) {
    SCOPED_TRACE(r.name);
    if (r.prep) _sandbox_run(L_, r.prep);
    // The thread's own CPU time: what the row costs, whatever else runs.
    const double t0 = _cpu_ms();
    const std::string got = _sandbox_run(L_, r.chunk);
    const double ms = _cpu_ms() - t0;
    EXPECT_EQ(got.rfind(r.expect, 0), 0u) << got;
    EXPECT_LT(ms, 100) << got;
    if (r.stock) {
      const std::string stock = _stock_run(r.prep, r.chunk);
      EXPECT_EQ(stock.rfind(r.stock, 0), 0u) << stock;
      EXPECT_NE(stock, got);
    }
  }
}

TEST(LuaSandboxAlloc, BudgetIsExactAndUnlimitedPasses) {
  sandbox_mem_t m{.limit = 65536};
  m.used = 65526;
  EXPECT_EQ(sandbox_alloc(&m, nullptr, LUA_TTABLE, 11), nullptr);  // to 65537
  EXPECT_EQ(m.wanted, 65537u);
  EXPECT_EQ(m.used, 65526u);
  void *p = sandbox_alloc(&m, nullptr, LUA_TTABLE, 10);  // to 65536: fits
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(m.used, 65536u);
  m.unlimited = 1;
  void *q = sandbox_alloc(&m, nullptr, 0, 100);
  ASSERT_NE(q, nullptr);
  m.unlimited = 0;
  // Above the limit even a shrink that leaves it above is refused.
  EXPECT_EQ(sandbox_alloc(&m, q, 100, 50), nullptr);
  EXPECT_EQ(m.wanted, 65586u);
  EXPECT_EQ(sandbox_alloc(&m, q, 100, 0), nullptr);  // freeing always works
  EXPECT_EQ(sandbox_alloc(&m, p, 10, 0), nullptr);
  EXPECT_EQ(m.used, 65526u);
  // A request whose total does not fit 32 bits is refused, not wrapped.
  EXPECT_EQ(sandbox_alloc(&m, nullptr, 0, SIZE_MAX - 8), nullptr);
}

TEST(LuaSandboxState, ConversionBudgetHoldsTheLibraries) {
  sandbox_mem_t m{.limit = 65536};
  lua_State *L = sandbox_new(&m, nullptr, nullptr);
  ASSERT_NE(L, nullptr);
  EXPECT_LT(m.used, 40000u);  // room left for the scripts
  EXPECT_EQ(_sandbox_run(L, "local t = {} for i = 1, 1e6 do t[i] = i end"), "err:not enough memory");
  EXPECT_GT(m.wanted, 65536u);
  EXPECT_EQ(_sandbox_run(L, "return 1 + 1"), "ok:2");  // the state stays usable
  lua_close(L);
  m.limit = 1000;  // too small for the libraries
  const char *err = nullptr;
  EXPECT_EQ(sandbox_new(&m, nullptr, &err), nullptr);
  EXPECT_STREQ(err, "not enough memory");
}

// An allocation failure in the host's own work (outside any script call)
// must not end in the library's panic and abort().
int _push_big(lua_State *L) {
  lua_pushstring(L, std::string(4096, 'x').c_str());
  return 0;
}

void *_refusing_alloc(void *, void *block, size_t, size_t n) noexcept {
  if (n == 0) {
    free(block);
    return nullptr;
  }
  return n > 4000 ? nullptr : realloc(block, n);
}

TEST(LuaSandboxState, HostAllocationFailureIsNoAbort) {
  sandbox_mem_t m{.limit = 1 << 20};
  lua_State *L = sandbox_new(&m, nullptr, nullptr);
  ASSERT_NE(L, nullptr);
  m.limit = m.used;  // no room left
  EXPECT_EQ(sandbox_cpcall(L, _push_big, nullptr), LUA_ERRMEM);
  lua_settop(L, 0);
  m.limit = 1 << 20;
  EXPECT_EQ(sandbox_cpcall(L, _push_big, nullptr), LUA_OK);
  lua_close(L);
  // The hole: the same push unprotected on a stock state aborts the process.
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    lua_State *S = lua_newstate(_refusing_alloc, nullptr);
    if (!S) _exit(0);
    _push_big(S);
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGABRT) << st;
}

TEST_F(LuaSandbox, FrozenTablesAreReadOnlyForTheHost) {
  lua_getglobal(L_, "string");
  EXPECT_TRUE(sandbox_isreadonly(L_, -1));
  lua_newtable(L_);
  EXPECT_FALSE(sandbox_isreadonly(L_, -1));
  lua_settop(L_, 0);
}

TEST_F(LuaSandbox, PrintWritesOneBoundedLine) {
  fflush(stdout);
  char path[] = "/tmp/lua_sandbox_printXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const int saved = dup(1);
  dup2(fd, 1);
  const std::string got = _sandbox_run(L_, "print(string.rep('x', 100000), 1) print('a', nil, true)");
  dup2(saved, 1);
  close(saved);
  std::string out(4096, '\0');
  const ssize_t n = pread(fd, out.data(), out.size(), 0);
  close(fd);
  unlink(path);
  ASSERT_GT(n, 0);
  out.resize(static_cast<size_t>(n));
  EXPECT_EQ(got, "ok:nil");
  EXPECT_EQ(out, "[INFO]print: " + std::string(SANDBOX_PRINT_MAX, 'x') + "...\r\n[INFO]print: a\tnil\ttrue\r\n");
}

// Recursion through the interpreter's C code, as deep as a script can take it.
constexpr const char *k_deep[] = {
    "local function f() return (string.gsub('x', 'x', f)) end return f()",
    "local t; t = setmetatable({}, {__tostring = function() return string.format('%s %s', t, t) end}) return tostring(t)",
    "local t; t = setmetatable({}, {__index = function(t, k) return t[k] end}) return t.x",
    "local t; t = setmetatable({}, {__lt = function(a, b) return a < b end}) return t < t",
    "local t; t = setmetatable({}, {__concat = function(a, b) return a .. b end}) return t .. t",
    ("local t; t = setmetatable({}, {__len = function() return 1 end, __index = function() return table.concat(t) end})"
     " return table.concat(t)"),
    "local function f() local t = {2, 1} table.sort(t, function(a, b) f() return a < b end) end return f()",
    "local function f() return xpcall(f, f) end return f()",
    "local function f() return print(setmetatable({}, {__tostring = f})) end return f()",
    "local function f() return load(f) end return f()",
    "local function f() return select(2, pcall(string.gsub, 'x', 'x', f)) end return f()",
    "return load('return ' .. string.rep('(', 100000))",
    "return load(string.rep('do ', 100000))",
    "return load('return ' .. string.rep('{', 100000))",
    "return load('return ' .. string.rep('-', 100000) .. '1')",
    "return load('return ' .. string.rep('f(', 100000))",
    "return load(string.rep('a = function() ', 1000))",
    "return string.find(string.rep('a', 300), string.rep('(a?)', 30) .. string.rep('a', 300))",
    "return string.match(string.rep('a', 1000), string.rep('a?', 500) .. string.rep('a', 500))",
};

struct deep_job {
  el_task_t task{};
  const char *text;
  std::string result{};
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  bool done = false;
};

void _deep_task(el_task_t *task) noexcept {
  auto *job = container_of(task, &deep_job::task);
  sandbox_mem_t m{.limit = 1 << 20};
  lua_State *L = sandbox_new(&m, nullptr, nullptr);
  job->result = L ? _sandbox_run(L, job->text, 100000) : "no state";
  if (L) lua_close(L);
  pthread_mutex_lock(&job->mutex);
  job->done = true;
  pthread_cond_signal(&job->cond);
  pthread_mutex_unlock(&job->mutex);
}

void _wait(deep_job *job) {
  pthread_mutex_lock(&job->mutex);
  while (!job->done) pthread_cond_wait(&job->cond, &job->mutex);
  pthread_mutex_unlock(&job->mutex);
}

// Each deep script ends in a Lua error (or a result), never a crash.
void _expect_contained(const std::string &r) {
  EXPECT_TRUE(r.rfind("ok:", 0) == 0 || r.find("stack overflow") != std::string::npos ||
              r.find("too many") != std::string::npos || r.find("too complex") != std::string::npos ||
              r.find("overflow") != std::string::npos || r.find("error in error handling") != std::string::npos ||
              r.find("C levels") != std::string::npos || r.find("out of cpu quota") != std::string::npos)
      << r;
}

// Run under `ulimit -s 128` (its own ctest entry), where glibc gives every
// thread without an explicit stack 128 KiB, as musl does: the scripts run on
// the default loop's and the pool's threads.
TEST(LuaSandboxStack, DeepRecursionEndsInAnErrorOnLoopAndPoolThreads) {
  rlimit rl{};
  getrlimit(RLIMIT_STACK, &rl);
  const bool small = rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur <= 128 * 1024;
  if (small) {
    // The hole: the stock library on a default thread of 128 KiB.
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);  // the sanitizer's report of the overflow
      pthread_t t;
      pthread_create(
          &t, nullptr,
          [](void *) -> void * {
            lua_State *L = luaL_newstate();
            luaL_openlibs(L);
            luaL_dostring(L, k_deep[0]);
            return nullptr;
          },
          nullptr);
      pthread_join(t, nullptr);
      _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // A signal, or the sanitizer's exit after its stack-overflow report.
    EXPECT_TRUE(WIFSIGNALED(st) || (WIFEXITED(st) && WEXITSTATUS(st) != 0))
        << "the stock library did not overflow a 128 KiB stack";
  }
  el_t *loop = el_default();
  ASSERT_EQ(el_init(loop), 0);
  ASSERT_EQ(el_start(loop, false), 0);
  tp_t *pool = tp_default();
  ASSERT_EQ(tp_start(pool), 0);
  for (const char *text : k_deep) {
    SCOPED_TRACE(text);
    deep_job on_loop{};
    on_loop.text = text;
    el_defer_task(loop, &on_loop.task, _deep_task);
    _wait(&on_loop);
    _expect_contained(on_loop.result);
    deep_job on_pool{};
    on_pool.text = text;
    on_pool.task.handler = _deep_task;
    tp_dispatch_task(pool, &on_pool.task);
    _wait(&on_pool);
    _expect_contained(on_pool.result);
  }
  tp_stop(pool);
  el_exit(loop);
}

}  // namespace

#else
TEST(LuaSandbox, NeedsLua) { GTEST_SKIP() << "built without Lua"; }
#endif
