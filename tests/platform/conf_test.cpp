#include "platform/conf.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <cstddef>
#include <cstdlib>
#include <string>

#include "platform/log.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

struct tsm_cfg_t {
  int apdu_timeout;
  int apdu_retries;
  int max_peer;
  int max_invoker;
};

// The invoker limit follows the peer limit read before it.
void _invoker_limits(const void *rec, conf_limits_t *lim) {
  const auto *c = static_cast<const tsm_cfg_t *>(rec);
  lim->def = 2.0 * c->max_peer;
  lim->min = c->max_peer;
}

constexpr conf_key_t k_tsm_keys[] = {
    {.key = "apdu_timeout", .kind = conf_kind_t::integer, .lim = {6000, 2000, 60000},
     .field = offsetof(tsm_cfg_t, apdu_timeout)},
    {.key = "apdu_retries", .kind = conf_kind_t::integer, .lim = {3, 0, 10},
     .field = offsetof(tsm_cfg_t, apdu_retries)},
    {.key = "tsm_max_peer", .kind = conf_kind_t::integer, .lim = {1024, 64, 2048},
     .field = offsetof(tsm_cfg_t, max_peer)},
    {.key = "tsm_max_invoker", .kind = conf_kind_t::integer, .lim = {0, 0, 4096},
     .field = offsetof(tsm_cfg_t, max_invoker), .adjust = _invoker_limits},
};

struct conf_run_t {
  int rc;
  std::string log;
  std::string left;  // what stays in the object
};

template <class Rec, size_t N>
conf_run_t run(const char *doc, const conf_key_t (&keys)[N], Rec *rec,
               int level = LOG_LVL_INFO, const char *ctx = nullptr) {
  json_item_t *obj = json_parse(doc);
  EXPECT_NE(obj, nullptr) << doc;
  CaptureStdout();
  int rc = conf_read(obj, keys, rec, "tsm_init", level, ctx);
  conf_run_t r{rc, GetCapturedStdout(), ""};
  char *t = json_print_buffered(obj, 64, 0);
  r.left = t;
  free(t);
  json_delete(obj);
  return r;
}

TEST(Conf, DefaultsClampsAndRemovedKeys) {
  tsm_cfg_t c{};
  conf_run_t r = run(
      "{\"apdu_retries\":20,\"tsm_max_peer\":10.9,\"tsm_max_invoker\":1,\"other\":1,"
      "\"apdu_retries\":-4}",
      k_tsm_keys, &c);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.log,
            "[INFO]tsm_init: no apdu_timeout defined, use 6000\r\n"
            "[WARN]tsm_init: too small apdu_retries(-4), use 0\r\n"
            "[WARN]tsm_init: too small tsm_max_peer(10), use 64\r\n"
            "[WARN]tsm_init: too small tsm_max_invoker(1), use 64\r\n");
  EXPECT_EQ(c.apdu_timeout, 6000);
  EXPECT_EQ(c.apdu_retries, 0);  // the last of the duplicates counts, both go
  EXPECT_EQ(c.max_peer, 64);
  EXPECT_EQ(c.max_invoker, 64);
  EXPECT_EQ(r.left, "{\"other\":1}");

  tsm_cfg_t d{};
  r = run("{\"apdu_timeout\":1e300,\"tsm_max_peer\":100}", k_tsm_keys, &d);
  EXPECT_EQ(r.log,
            "[WARN]tsm_init: too large apdu_timeout(2147483647), use 60000\r\n"
            "[INFO]tsm_init: no apdu_retries defined, use 3\r\n"
            "[INFO]tsm_init: no tsm_max_invoker defined, use 200\r\n");
  EXPECT_EQ(d.apdu_timeout, 60000);
  EXPECT_EQ(d.max_invoker, 200);
}

TEST(Conf, LevelGatesInformationAndWarningsButNotErrors) {
  tsm_cfg_t c{};
  conf_run_t r = run("{\"apdu_retries\":20}", k_tsm_keys, &c, LOG_LVL_WARN);
  EXPECT_EQ(r.log, "[WARN]tsm_init: too large apdu_retries(20), use 10\r\n");
  r = run("{\"apdu_retries\":20,\"tsm_max_peer\":\"x\"}", k_tsm_keys, &c, 0);
  EXPECT_EQ(r.rc, -EINVAL);
  EXPECT_EQ(r.log, "[ERROR]tsm_init: invalid tsm_max_peer item type\r\n");
}

struct port_cfg_t {
  int baudrate;
  bool extended;
  char *name;
  json_item_t *proxy;
  json_item_t *nodes;
  double average;
  double burst;
  int seen;
};

constexpr conf_msgs_t k_cov_msgs = {
    .too_small = "%s(%f) too small, use %f",
    .too_large = "%s(%f) too large, use %f",
    .bad_type = "%s should be number",
};

void _burst_limits(const void *rec, conf_limits_t *lim) {
  const auto *c = static_cast<const port_cfg_t *>(rec);
  lim->def = 5 * c->average;
  lim->min = c->average;
}

int _count_setter(void *rec, const conf_val_t *v) {
  static_cast<port_cfg_t *>(rec)->seen = v->i * 2;
  return v->i == 13 ? -EDOM : 0;
}

constexpr conf_key_t k_port_keys[] = {
    {.key = "baudrate", .kind = conf_kind_t::integer, .flags = CONF_REQUIRED,
     .lim = {0, 9600, 115200}, .field = offsetof(port_cfg_t, baudrate)},
    {.key = "extended_frame", .kind = conf_kind_t::boolean, .flags = CONF_QUIET,
     .field = offsetof(port_cfg_t, extended)},
    {.key = "name", .kind = conf_kind_t::string, .field = offsetof(port_cfg_t, name),
     .def_text = "demo"},
    {.key = "proxy", .kind = conf_kind_t::object, .field = offsetof(port_cfg_t, proxy)},
    {.key = "fast_nodes", .kind = conf_kind_t::array, .field = offsetof(port_cfg_t, nodes)},
    {.key = "cov_notify_max_average", .kind = conf_kind_t::number, .lim = {2.0, 0.2, 50.0},
     .field = offsetof(port_cfg_t, average), .msgs = &k_cov_msgs},
    {.key = "cov_notify_max_burst", .kind = conf_kind_t::number, .lim = {0, 0, 250.0},
     .field = offsetof(port_cfg_t, burst), .adjust = _burst_limits, .msgs = &k_cov_msgs},
    {.key = "count", .kind = conf_kind_t::integer, .flags = CONF_QUIET, .lim = {1, 0, 100},
     .set = _count_setter},
};

TEST(Conf, KindsNodesAndMessageOverrides) {
  port_cfg_t c{};
  conf_run_t r = run(
      "{\"baudrate\":38400,\"extended_frame\":true,\"proxy\":{\"enable\":true},"
      "\"fast_nodes\":[1,2],\"cov_notify_max_average\":60,\"cov_notify_max_burst\":1,"
      "\"count\":21,\"x\":0}",
      k_port_keys, &c);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.log,
            "[INFO]tsm_init: no name defined, use demo\r\n"
            "[WARN]tsm_init: cov_notify_max_average(60.000000) too large, use 50.000000\r\n"
            "[WARN]tsm_init: cov_notify_max_burst(1.000000) too small, use 50.000000\r\n");
  EXPECT_EQ(c.baudrate, 38400);
  EXPECT_TRUE(c.extended);
  EXPECT_STREQ(c.name, "demo");
  ASSERT_TRUE(json_is_object(c.proxy));
  EXPECT_EQ(c.proxy->key, nullptr);  // detached and handed over
  EXPECT_EQ(json_child_count(c.nodes), 2u);
  EXPECT_EQ(c.average, 50.0);
  EXPECT_EQ(c.burst, 50.0);
  EXPECT_EQ(c.seen, 42);
  EXPECT_EQ(r.left, "{\"x\":0}");
  conf_release(k_port_keys, &c);
  EXPECT_EQ(c.name, nullptr);
  EXPECT_EQ(c.proxy, nullptr);

  // Missing optional nodes stay none, quietly; a Bool default is used quietly.
  port_cfg_t d{};
  r = run("{\"baudrate\":9600,\"name\":\"p1\"}", k_port_keys, &d);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.log,
            "[INFO]tsm_init: no cov_notify_max_average defined, use 2.000000\r\n"
            "[INFO]tsm_init: no cov_notify_max_burst defined, use 10.000000\r\n");
  EXPECT_STREQ(d.name, "p1");
  EXPECT_EQ(d.proxy, nullptr);
  EXPECT_FALSE(d.extended);
  EXPECT_EQ(d.seen, 2);
  conf_release(k_port_keys, &d);
}

TEST(Conf, FailuresNameTheKeyAndReleaseWhatWasTaken) {
  struct fail_case {
    const char *doc;
    int rc;
    const char *log;
  };
  const fail_case cases[] = {
      {"{}", -EINVAL, "[ERROR]tsm_init: get baudrate item failed\r\n"},
      {"{\"baudrate\":\"fast\"}", -EINVAL, "[ERROR]tsm_init: invalid baudrate item type\r\n"},
      {"{\"baudrate\":9600,\"extended_frame\":1}", -EINVAL,
       "[ERROR]tsm_init: invalid extended_frame item type\r\n"},
      // The copied name and the taken nodes are released again (the leak
      // checker watches).
      {"{\"baudrate\":9600,\"name\":\"n\",\"proxy\":{},\"fast_nodes\":{}}", -EINVAL,
       "[ERROR]tsm_init: invalid fast_nodes item type\r\n"},
      {"{\"baudrate\":9600,\"name\":\"n\",\"proxy\":{},\"cov_notify_max_average\":null}", -EINVAL,
       "[ERROR]tsm_init: cov_notify_max_average should be number\r\n"},
      {"{\"baudrate\":9600,\"proxy\":{\"a\":1},\"count\":13}", -EDOM,
       "[INFO]tsm_init: no name defined, use demo\r\n"
       "[INFO]tsm_init: no cov_notify_max_average defined, use 2.000000\r\n"
       "[INFO]tsm_init: no cov_notify_max_burst defined, use 10.000000\r\n"},
  };
  for (const fail_case &f : cases) {
    SCOPED_TRACE(f.doc);
    port_cfg_t c{};
    conf_run_t r = run(f.doc, k_port_keys, &c);
    EXPECT_EQ(r.rc, f.rc);
    EXPECT_EQ(r.log, f.log);
    EXPECT_EQ(c.name, nullptr);
    EXPECT_EQ(c.proxy, nullptr);
    EXPECT_EQ(c.nodes, nullptr);
  }
  tsm_cfg_t t{};
  CaptureStdout();
  EXPECT_EQ(conf_read(nullptr, k_tsm_keys, &t, "tsm_init", 2), -EINVAL);
  json_item_t *arr = json_create_array();
  EXPECT_EQ(conf_read(arr, k_tsm_keys, &t, "tsm_init", 2), -EINVAL);
  json_delete(arr);
  EXPECT_EQ(GetCapturedStdout(),
            "[ERROR]tsm_init: null argument\r\n[ERROR]tsm_init: not json object\r\n");
}

TEST(Conf, LeftoverKeysAreWarned) {
  json_item_t *obj = json_parse("{\"a\":1,\"b\":[2]}");
  CaptureStdout();
  EXPECT_EQ(conf_warn_unknown(obj, "app_startup", LOG_LVL_WARN), 2);
  EXPECT_EQ(conf_warn_unknown(obj, "network_startup", 0), 2);
  EXPECT_EQ(conf_warn_unknown(obj, "network_startup", 1, "unknown config item: %s"), 2);
  EXPECT_EQ(GetCapturedStdout(),
            "[WARN]app_startup: unknown key a ignored\r\n"
            "[WARN]app_startup: unknown key b ignored\r\n"
            "[WARN]network_startup: unknown config item: a\r\n"
            "[WARN]network_startup: unknown config item: b\r\n");
  EXPECT_EQ(json_child_count(obj), 2u);
  json_delete(obj);
}

// Missing-key lines at warning level, and a node kind's own missing line.
TEST(Conf, MissingLinesAsWarnings) {
  struct warn_cfg_t {
    int interval;
    bool accept;
    json_item_t *table;
  };
  static constexpr conf_msgs_t k_interval = {.missing = "no %s found, disable"};
  static constexpr conf_msgs_t k_accept = {.missing = "not %s found, set to %s"};
  static constexpr conf_msgs_t k_table = {.missing = "no %s found, use empty array"};
  static constexpr conf_key_t k_keys[] = {
      {.key = "push_interval", .kind = conf_kind_t::integer, .flags = CONF_WARN_MISSING,
       .lim = {0, 0, 65535}, .field = offsetof(warn_cfg_t, interval), .msgs = &k_interval},
      {.key = "accept_fd_reg", .kind = conf_kind_t::boolean, .flags = CONF_WARN_MISSING,
       .lim = {1, 0, 1}, .field = offsetof(warn_cfg_t, accept), .msgs = &k_accept},
      {.key = "BDT", .kind = conf_kind_t::array, .flags = CONF_WARN_MISSING,
       .field = offsetof(warn_cfg_t, table), .msgs = &k_table},
  };
  warn_cfg_t c{};
  conf_run_t r = run("{}", k_keys, &c);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.log,
            "[WARN]tsm_init: no push_interval found, disable\r\n"
            "[WARN]tsm_init: not accept_fd_reg found, set to true\r\n"
            "[WARN]tsm_init: no BDT found, use empty array\r\n");
  EXPECT_TRUE(c.accept);
  EXPECT_EQ(c.table, nullptr);
  // Warnings follow the warning level: silent at level 0.
  r = run("{}", k_keys, &c, 0);
  EXPECT_EQ(r.log, "");
}

// An element's keys: texts that name it, values checked as written, and
// values refused instead of clamped.
struct slave_cfg_t {
  int timeout_ms;
  int station;
  int retries;
  bool polarity;
  double scale;
  int frame_ms;
};
constexpr conf_msgs_t k_float_msgs = {.refused = "%s(%f) in %s out of range of float"};
constexpr conf_key_t k_slave_keys[] = {
    {.key = "station", .kind = conf_kind_t::whole, .flags = CONF_REQUIRED | CONF_REFUSE,
     .lim = {0, 1, 247}, .field = offsetof(slave_cfg_t, station)},
    {.key = "timeout_ms", .kind = conf_kind_t::whole, .flags = CONF_QUIET, .lim = {1000, 1, 10000},
     .field = offsetof(slave_cfg_t, timeout_ms)},
    {.key = "retries", .kind = conf_kind_t::integer, .lim = {3, 0, 10},
     .field = offsetof(slave_cfg_t, retries)},
    {.key = "polarity", .kind = conf_kind_t::boolean, .flags = CONF_QUIET,
     .field = offsetof(slave_cfg_t, polarity)},
    {.key = "scale", .kind = conf_kind_t::number, .flags = CONF_QUIET | CONF_REFUSE,
     .lim = {1, -FLT_MAX, FLT_MAX}, .field = offsetof(slave_cfg_t, scale), .msgs = &k_float_msgs},
    {.key = "intframe_ms", .kind = conf_kind_t::whole, .flags = CONF_QUIET, .lim = {5, 1, 10},
     .field = offsetof(slave_cfg_t, frame_ms), .label = "interframe_ms"},
};

TEST(Conf, ElementKeysNameTheElement) {
  struct elem_case {
    const char *doc;
    int rc;
    const char *log;
    int timeout_ms;
  };
  const elem_case cases[] = {
      {"{\"station\":5,\"retries\":2}", 0, "", 1000},
      {"{\"station\":5.9,\"timeout_ms\":0.5}", 0,
       "[WARN]tsm_init: too small timeout_ms(0.500000) in s1, use 1\r\n"
       "[INFO]tsm_init: no retries in s1, use 3\r\n",
       1},
      // Above the bound as written, though its whole part is not.
      {"{\"station\":5,\"timeout_ms\":10000.5,\"retries\":20}", 0,
       "[WARN]tsm_init: too large timeout_ms(10000.500000) in s1, use 10000\r\n"
       "[WARN]tsm_init: too large retries(20) in s1, use 10\r\n",
       10000},
      {"{\"station\":5,\"timeout_ms\":99.9,\"retries\":0}", 0, "", 99},
      {"{\"station\":248}", -EINVAL, "[ERROR]tsm_init: invalid station(248.000000) in s1\r\n", 0},
      {"{\"station\":0.5}", -EINVAL, "[ERROR]tsm_init: invalid station(0.500000) in s1\r\n", 0},
      {"{}", -EINVAL, "[ERROR]tsm_init: invalid station item in s1\r\n", 0},
      {"{\"station\":\"5\"}", -EINVAL, "[ERROR]tsm_init: invalid station item in s1\r\n", 0},
      {"{\"station\":1,\"retries\":1,\"polarity\":1}", -EINVAL,
       "[ERROR]tsm_init: invalid polarity item in s1\r\n", 0},
      {"{\"station\":1,\"retries\":1,\"scale\":-1e39}", -EINVAL,
       "[ERROR]tsm_init: scale(-999999999999999939709166371603178586112.000000) in s1 out of range "
       "of float\r\n",
       0},
      // The texts may give the key another name.
      {"{\"station\":5,\"retries\":0,\"intframe_ms\":11}", 0,
       "[WARN]tsm_init: too large interframe_ms(11.000000) in s1, use 10\r\n", 1000},
      {"{\"station\":1,\"retries\":1,\"intframe_ms\":null}", -EINVAL,
       "[ERROR]tsm_init: invalid interframe_ms item in s1\r\n", 0},
  };
  for (const elem_case &e : cases) {
    SCOPED_TRACE(e.doc);
    slave_cfg_t c{};
    conf_run_t r = run(e.doc, k_slave_keys, &c, LOG_LVL_INFO, "s1");
    EXPECT_EQ(r.rc, e.rc);
    EXPECT_EQ(r.log, e.log);
    if (e.rc == 0) {
      EXPECT_EQ(c.timeout_ms, e.timeout_ms);
      EXPECT_EQ(c.station, 5);
      EXPECT_EQ(c.scale, 1.0);
    }
  }
  // Without a context the standard texts of a file's keys.
  slave_cfg_t c{};
  conf_run_t r = run("{\"station\":300}", k_slave_keys, &c);
  EXPECT_EQ(r.log, "[ERROR]tsm_init: invalid station(300.000000)\r\n");
  json_item_t *obj = json_parse("{\"a\":1}");
  CaptureStdout();
  EXPECT_EQ(conf_warn_unknown(obj, "parseSlave", LOG_LVL_WARN, nullptr, "s1"), 1);
  EXPECT_EQ(GetCapturedStdout(), "[WARN]parseSlave: s1 unknown item: a\r\n");
  json_delete(obj);
}

uint32_t g_now_ms = 5000;
uint32_t _fixed_clock() noexcept { return g_now_ms; }

// An element may be read on a request, after start-up: its lines pass the
// limit; a file's lines do not.
TEST(Conf, ElementLinesPassTheLimit) {
  log_limit_set(true, _fixed_clock);
  CaptureStdout();
  for (int i = 0; i < 15; ++i) {
    slave_cfg_t c{};
    json_item_t *obj = json_parse("{\"station\":300}");
    EXPECT_EQ(conf_read(obj, k_slave_keys, &c, "mib", 0, "mib"), -EINVAL);
    EXPECT_EQ(conf_read(obj, k_slave_keys, &c, "tsm_init", 0), -EINVAL);
    json_delete(obj);
  }
  log_limit_set(false);  // prints the count of what was held back
  const std::string log = GetCapturedStdout();
  size_t element = 0, file = 0;
  for (size_t at = 0; (at = log.find("[ERROR]mib: invalid station(300.000000) in mib\r\n", at)) != std::string::npos; ++at)
    ++element;
  for (size_t at = 0; (at = log.find("[ERROR]tsm_init: invalid station(300.000000)\r\n", at)) != std::string::npos; ++at)
    ++file;
  EXPECT_EQ(element, LOG_SITE_BURST);
  EXPECT_EQ(file, 15u);
  EXPECT_NE(log.find("[ERROR]mib: held back 5 more lines like \"invalid %s(%f) in %s\"\r\n"), std::string::npos)
      << log;
}

}  // namespace
