// The conversion-script runner on the real Lua library: the chunk contract,
// every result text of both conversions, reference counting, and the
// memory recovery on the real thread pool.
#include "gateway/trans_lua.h"

#include <gtest/gtest.h>

#ifdef ROUTERD_HAVE_LUA

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/el.h"
#include "platform/json.h"
#include "platform/tp.h"

namespace {

// Runs f as a task of the default loop, as the Modbus master's callbacks run,
// and waits for it: a rebuild it queues swaps the state back only after the
// loop's pass.
struct loop_call {
  el_task_t task;
  void (*fn)(void *) = nullptr;
  void *arg = nullptr;
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  bool done = false;
};

template <class F>
void _on_loop(F f) {
  loop_call call;
  call.fn = [](void *a) { (*static_cast<F *>(a))(); };
  call.arg = &f;
  el_defer_task(el_default(), &call.task, [](el_task_t *t) noexcept {
    auto *c = container_of(t, &loop_call::task);
    c->fn(c->arg);
    pthread_mutex_lock(&c->mutex);
    c->done = true;
    pthread_cond_signal(&c->cond);
    pthread_mutex_unlock(&c->mutex);
  });
  pthread_mutex_lock(&call.mutex);
  while (!call.done) pthread_cond_wait(&call.cond, &call.mutex);
  pthread_mutex_unlock(&call.mutex);
}

class TransLua : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(el_init(el_default()), 0);
    ASSERT_EQ(el_start(el_default(), false), 0);
    ASSERT_EQ(tp_start(tp_default()), 0);
  }
  static void TearDownTestSuite() {
    tp_stop(tp_default());
    el_exit(el_default());
  }
  void SetUp() override { ASSERT_EQ(trans_lua_init(), 0); }
  void TearDown() override {
    EXPECT_EQ(trans_lua_reload_wait(5000), 0);
    trans_lua_cleanup(false);
    EXPECT_TRUE(trans_lua_is_down());
  }

  trans_lua_script_t *add(const char *name, const char *text) {
    trans_lua_script_t *s = nullptr;
    const char *err = trans_lua_add_script(name, text, &s);
    EXPECT_EQ(err, nullptr) << err;
    return s;
  }

  // The script's entry of the "script" report.
  static json_item_t *report(json_item_t *reply, const char *name) {
    return json_get_object_item(json_get_object_item(json_get_object_item(reply, "result"), "scripts"), name);
  }
  static double field(json_item_t *item, const char *key) {
    json_item_t *v = json_get_object_item(item, key);
    return v && json_is_number(v) ? json_get_int(v) : -1;
  }

  trans_lua_info_t info_{.single = 1, .bigint = 3, .float_order = 2, .regcnt = 2, .pname = "p", .pdesc = "d"};
  const uint8_t regs_[4] = {0x00, 0x01, 0x02, 0x03};
};

struct contract_row {
  const char *text;
  const char *error;  // prefix; null: loads
  bool m2b, b2m;
};

TEST_F(TransLua, ChunkContract) {
  const contract_row rows[] = {
      {"return", "neither Modbus to BACnet nor BACnet to Modbus conversion is returned", false, false},
      {"return nil, function() end", nullptr, false, true},
      {"return function() end", nullptr, true, false},
      {"return function() end, function() end", nullptr, true, true},
      {"return 1, function() end", "Modbus to BACnet conversion neither a function nor nil", false, false},
      {"return function() end, 1", "BACnet to Modbus conversion neither a function nor nil", false, false},
      {"return 1, 2", "BACnet to Modbus conversion neither a function nor nil", false, false},
      {"return (", "c:1: unexpected symbol near <eof>", false, false},
      {"while true do end", "c:1: out of cpu quota\nstack traceback:", false, false},
      {"error('boom')", "c:1: boom\nstack traceback:", false, false},
      {"local t = {} for i = 1, 1e5 do t[i] = i end", "not enough memory", false, false},
      {"string.upper = nil", "c:1: write to read-only table", false, false},
      {"\x1bLua", "attempt to load a binary chunk (mode is 't')", false, false},
  };
  for (const contract_row &r : rows) {
    SCOPED_TRACE(r.text);
    trans_lua_script_t *s = nullptr;
    const char *err = trans_lua_add_script("c", r.text, &s);
    if (!r.error) {
      ASSERT_EQ(err, nullptr) << err;
      EXPECT_EQ(trans_lua_has_m2b(s), r.m2b);
      EXPECT_EQ(trans_lua_has_b2m(s), r.b2m);
      trans_lua_script_free(s);
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(std::string(err).rfind(r.error, 0), 0u) << err;
      EXPECT_EQ(trans_lua_script_get("c"), nullptr);  // not kept
    }
  }
  EXPECT_STREQ(trans_lua_add_script("", "return function() end", nullptr), "name is empty");
  EXPECT_STREQ(trans_lua_add_script(nullptr, "return", nullptr), "null argument");
  add("one", "return function() end");
  EXPECT_STREQ(trans_lua_add_script("one", "return function() end", nullptr), "duplicated name");
}

TEST_F(TransLua, ToBacnetResults) {
  struct row {
    const char *body;  // of f(i, r)
    const char *result;
    float value;
  };
  const row rows[] = {
      {"return '12.5'", nullptr, 12.5f},
      {"return nil", "", 0},
      {"return 0/0", "", 0},
      {"return {}", "not a number returned", 0},
      {"return 1e300", nullptr, INFINITY},
      {"return -1e300", nullptr, -INFINITY},
      {"return 16777217", nullptr, 16777216.0f},
      {"return string.unpack('>i2', r, 3)", nullptr, 515},
      {"return i.regcnt * 1000 + #r + i.single * 10 + i.bigint + i.float * 100", nullptr, 2217},
      {"return (i.pname .. i.pdesc == 'pd') and 1 or 0", nullptr, 1},
      {"error('boom')", "f:1: boom\nstack traceback:", 0},
      {"while true do end", "f:1: out of cpu quota", 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.body);
    const std::string text = std::string("return function(i, r) ") + r.body + " end";
    trans_lua_script_t *s = add("f", text.c_str());
    float v = -1;
    const char *got = trans_lua_to_bacnet(s, &info_, regs_, &v);
    if (!r.result) {
      EXPECT_EQ(got, nullptr) << got;
      EXPECT_EQ(v, r.value);
      EXPECT_EQ(s->errors, 0);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(std::string(got).rfind(r.result, 0), 0u) << got;
      EXPECT_EQ(s->errors, *r.result ? 1 : 0);  // "" is no value, not an error
    }
    EXPECT_FALSE(trans_lua_is_down());
    trans_lua_script_free(s);
  }
}

TEST_F(TransLua, ToModbusResults) {
  struct row {
    const char *body;  // of g(i, v)
    const char *result;
    const char *bytes;
  };
  const row rows[] = {
      {"return 'abc'", "length of string is 3, but 4 is expected", nullptr},
      {"return 1234", nullptr, "1234"},
      {"return nil", "", nullptr},
      {"return {}", "not a string returned", nullptr},
      {"return string.pack('>f', v)", nullptr, "\x3f\xc0\x00\x00"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.body);
    const std::string text = std::string("return nil, function(i, v) ") + r.body + " end";
    trans_lua_script_t *s = add("g", text.c_str());
    uint8_t out[4] = {};
    const char *got = trans_lua_to_modbus(s, &info_, 1.5f, out);
    if (!r.result) {
      EXPECT_EQ(got, nullptr) << got;
      EXPECT_EQ(memcmp(out, r.bytes, 4), 0);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, r.result);
      EXPECT_EQ(s->errors, *r.result ? 1 : 0);
    }
    trans_lua_script_free(s);
  }
}

TEST_F(TransLua, ChunksKeepTheirGlobalsApart) {
  trans_lua_script_t *a = add("a", "shared = 7 return function() return shared end");
  trans_lua_script_t *b = add("b", "return function() return shared end");
  float v = 0;
  EXPECT_EQ(trans_lua_to_bacnet(a, &info_, regs_, &v), nullptr);
  EXPECT_EQ(v, 7);
  EXPECT_STREQ(trans_lua_to_bacnet(b, &info_, regs_, &v), "");
}

TEST_F(TransLua, ReferencesAndReport) {
  add("r", "return function() return 1 end");
  trans_lua_script_t *s = trans_lua_script_get("r");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(trans_lua_script_get("r"), s);
  EXPECT_EQ(s->references, 2);
  EXPECT_EQ(trans_lua_script_put(s), 1);
  EXPECT_TRUE(trans_lua_has_m2b(s));
  EXPECT_EQ(trans_lua_script_put(s), 0);  // the last user: its functions go
  EXPECT_FALSE(trans_lua_has_m2b(s));
  json_item_t *reply = json_create_object();
  ASSERT_TRUE(trans_lua_mib(reply));
  json_item_t *item = report(reply, "r");
  EXPECT_EQ(field(item, "reference"), 0);
  // Unused is not unloaded for memory.
  EXPECT_TRUE(json_is_false(json_get_object_item(item, "reclaimed")));
  EXPECT_EQ(field(json_get_object_item(reply, "result"), "total_mem"), 65536);
  EXPECT_GT(field(json_get_object_item(reply, "result"), "used_mem"), 0);
  json_delete(reply);
  add("u", "return function() end");
  trans_lua_script_get("u");
  trans_lua_cleanup(true);  // frees "r" only
  EXPECT_EQ(trans_lua_script_get("r"), nullptr);
  EXPECT_NE(trans_lua_script_get("u"), nullptr);
  EXPECT_FALSE(trans_lua_is_down());
}

// The conversion that runs out of memory loses its script; the others
// convert again once the state is back.
TEST_F(TransLua, ReclaimUnloadsTheCulpritOnly) {
  trans_lua_script_t *a = add("a", "return function() return 1 end");
  trans_lua_script_t *b =
      add("b", "local big = {} return function() for i = 1, 1e5 do big[i] = i end end");
  trans_lua_script_t *c = add("c", "return nil, function() return 'xxxx' end");
  float v = 0;
  _on_loop([&] {
    EXPECT_STREQ(trans_lua_to_bacnet(b, &info_, regs_, &v), "not enough memory");
    EXPECT_EQ(b->errors, 0);
    trans_lua_queue_reclaim();
    EXPECT_TRUE(trans_lua_is_down());
    EXPECT_FALSE(trans_lua_has_m2b(a));
  });
  ASSERT_EQ(trans_lua_reload_wait(5000), 0);
  ASSERT_FALSE(trans_lua_is_down());
  EXPECT_EQ(trans_lua_to_bacnet(a, &info_, regs_, &v), nullptr);
  EXPECT_EQ(v, 1);
  uint8_t out[4];
  EXPECT_EQ(trans_lua_to_modbus(c, &info_, 0, out), nullptr);
  EXPECT_FALSE(trans_lua_has_m2b(b));
  json_item_t *reply = json_create_object();
  ASSERT_TRUE(trans_lua_mib(reply));
  int unloaded = 0;
  for (const char *name : {"a", "b", "c"})
    if (json_is_true(json_get_object_item(report(reply, name), "reclaimed"))) unloaded++;
  EXPECT_EQ(unloaded, 1);
  EXPECT_TRUE(json_is_true(json_get_object_item(report(reply, "b"), "reclaimed")));
  EXPECT_GT(field(report(reply, "b"), "byteReclaimed"), 0);
  for (const char *name : {"a", "c"}) EXPECT_GE(field(report(reply, name), "byteReclaimed"), 0);
  json_delete(reply);
}

// Kept pushes leave the state above its limit with no request refused: the
// rebuild still sees a budget failure and brings the state back.
TEST_F(TransLua, FailureFoundOnlyAfterTheCallIsTheBudgets) {
  trans_lua_script_t *keep = add("keep", "keep = false return function(i, r) keep = r end");
  trans_lua_script_t *other = add("other", "return function() return 2 end");
  trans_lua_info_t wide = info_;
  wide.regcnt = 40000;
  std::vector<uint8_t> regs(80000, 0x55);
  float v = 0;
  EXPECT_STREQ(trans_lua_to_bacnet(keep, &wide, regs.data(), &v), "not enough memory");
  trans_lua_queue_reclaim();
  ASSERT_EQ(trans_lua_reload_wait(5000), 0);
  ASSERT_FALSE(trans_lua_is_down());
  EXPECT_EQ(trans_lua_to_bacnet(other, &info_, regs_, &v), nullptr);
  EXPECT_EQ(v, 2);
  EXPECT_TRUE(keep->unloaded);
  EXPECT_GT(keep->reclaimed, 70000);
}

TEST_F(TransLua, RebuildWithNothingWantedClosesTheState) {
  trans_lua_script_t *a = add("a", "return function() return 1 end");
  trans_lua_queue_reclaim();
  ASSERT_EQ(trans_lua_reload_wait(5000), 0);
  EXPECT_TRUE(trans_lua_is_down());
  EXPECT_FALSE(trans_lua_has_m2b(a));
  EXPECT_EQ(trans_lua_init(), 0);  // down for good until cleanup
  EXPECT_TRUE(trans_lua_is_down());
  EXPECT_STREQ(trans_lua_add_script("b", "return function() end", nullptr), "invalid state");
  json_item_t *reply = json_create_object();
  ASSERT_TRUE(trans_lua_mib(reply));
  EXPECT_NE(report(reply, "a"), nullptr);  // still reported
  EXPECT_EQ(field(json_get_object_item(reply, "result"), "used_mem"), 0);
  json_delete(reply);
}

// Records freed while the rebuild runs are freed when it ends, not under it.
struct blocker {
  el_task_t task;
  pthread_mutex_t *mutex;
  pthread_cond_t *cond;
  bool *go;
  int *done;  // blockers that have let their worker go
};

TEST_F(TransLua, CleanupDuringTheRebuildWaitsForIt) {
  add("a", "return function() return 1 end");
  trans_lua_script_t *b = add("b", "local big = {} return function() for i = 1, 1e5 do big[i] = i end end");
  float v = 0;
  EXPECT_STREQ(trans_lua_to_bacnet(b, &info_, regs_, &v), "not enough memory");
  // Every worker held, so the rebuild waits in the queue.
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  bool go = false;
  int done = 0;
  blocker blockers[TP_WORKERS];
  for (blocker &k : blockers) {
    k.mutex = &mutex;
    k.cond = &cond;
    k.go = &go;
    k.done = &done;
    k.task.handler = [](el_task_t *t) noexcept {
      auto *k = container_of(t, &blocker::task);
      pthread_mutex_lock(k->mutex);
      while (!*k->go) pthread_cond_wait(k->cond, k->mutex);
      ++*k->done;
      pthread_cond_broadcast(k->cond);
      pthread_mutex_unlock(k->mutex);
    };
    tp_dispatch_task(tp_default(), &k.task);
  }
  trans_lua_queue_reclaim();
  trans_lua_cleanup(false);
  EXPECT_EQ(trans_lua_script_get("a"), nullptr);
  pthread_mutex_lock(&mutex);
  go = true;
  pthread_cond_broadcast(&cond);
  while (done < TP_WORKERS) pthread_cond_wait(&cond, &mutex);  // none touches this frame after
  pthread_mutex_unlock(&mutex);
  ASSERT_EQ(trans_lua_reload_wait(5000), 0);
  EXPECT_TRUE(trans_lua_is_down());  // no script left: the state is gone
  EXPECT_EQ(trans_lua_init(), 0);
  EXPECT_FALSE(trans_lua_is_down());
}

}  // namespace

#else
TEST(TransLua, WithoutLuaEveryScriptIsRefused) {
  EXPECT_STREQ(trans_lua_add_script("a", "return function() end", nullptr), "invalid state");
  EXPECT_TRUE(trans_lua_is_down());
}
#endif
