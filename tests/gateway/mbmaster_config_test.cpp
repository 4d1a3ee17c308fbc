// Modbus master configuration: one table of configurations with the lines
// and result each gives (nothing left behind after a failure), and the
// objects a start makes with and without a virtual bus.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "app/cov.h"
#include "app/obj_value.h"
#include "app/obj_view.h"
#include "gateway/gateway_fixture.h"
#include "gateway/map.h"
#include "gateway/mbmaster.h"
#include "gateway/mbmaster_internal.h"
#include "platform/el.h"
#include "platform/json.h"

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new AppEnv);

class MbConfigTest : public GatewayTest {
 protected:
  // Records freed through the default loop (connections) go there.
  static void drain() {
    while (el_run_once(el_default(), 0) > 0) {
    }
  }
  void TearDown() override {
    mbmaster_map_stop();
    drain();
    EXPECT_EQ(map_capacity_count(map_counter_t::masters), 0u);
    EXPECT_EQ(map_capacity_count(map_counter_t::devices), 0u);
    EXPECT_EQ(map_capacity_count(map_counter_t::points), 0u);
    GatewayTest::TearDown();
  }
  int start(const std::string &conf, std::string *log, json_item_t *devices = nullptr) {
    json_item_t *c = json_parse(conf.c_str());
    EXPECT_NE(c, nullptr) << conf;
    int r = 0;
    *log = logged([&] { r = mbmaster_map_start(c, devices); });
    json_delete(c);
    return r;
  }
};

// One master "m1" with one slave "s1" (device 3000) holding the points given.
std::string one(const std::string &points, const std::string &slave_extra = "", const std::string &master_extra = "") {
  return R"([{"name": "m1", "server": "127.0.0.1:1502", )" + master_extra + R"("slaves": [{"name": "s1", "instance": 3000,
    "station": 1, "update_ms": 1000, )" + slave_extra + R"("points": [)" + points + "]}]}]";
}
const std::string k_ai = R"({"name": "p", "instance": 5, "object_type": "AI", "address_type": "holding",
                             "address": 10, "data_type": "u16"})";
std::string point(const std::string &fields) {
  return R"({"name": "p", "instance": 5, )" + fields + "}";
}

struct row_t {
  const char *what;
  std::string conf;
  int result;
  std::vector<std::string> lines;  // in this order
};

TEST_F(MbConfigTest, ConfigurationTable) {
  const row_t rows[] = {
      {"array form", one(k_ai), 0, {}},
      {"object form", R"({"script": {}, "master": )" + one(k_ai) + "}", 0, {}},
      {"object without script", R"({"master": )" + one(k_ai) + "}", -1,
       {"[ERROR]mbmaster_map_start: invalid script item\r\n"}},
      {"object without master", R"({"script": {}})", -1, {"[ERROR]mbmaster_map_start: invalid master item\r\n"}},
      {"number", "5", -EINVAL, {"[ERROR]mbmaster_map_start: invalid config json type\r\n"}},
      {"leftover top", R"({"script": {}, "master": [], "x": 1})", 0, {"[WARN]mbmaster_map_start: unknown item: x\r\n"}},
      {"disabled elements count",
       R"([{"enable": false}, {"name": "m1", "server": "127.0.0.1:1502", "slaves": [{"enable": false},
          {"name": "s1", "instance": 3000, "station": 1, "update_ms": 1000,
           "points": [{"enable": false}, {"name": "p", "instance": 1}]}]}])",
       -1,
       {"[ERROR]parsePoint: invalid object_type item in p\r\n",
        "[ERROR]parseSlave: parsing failed for 1 points item in s1\r\n",
        "[ERROR]parseMaster: parse 1 slaves item failed in m1\r\n", "[ERROR]mbmaster_map_start: parse 1 masters failed\r\n"}},
      {"only disabled points", one(R"({"enable": false})"), -1, {"[ERROR]parseSlave: no active point in s1\r\n"}},
      {"enable not boolean", one(R"({"enable": 1})"), -1, {"[ERROR]parseSlave: invalid enable item in 0 points in s1\r\n"}},
      {"update_ms 0",
       R"([{"name": "m1", "server": "127.0.0.1:1502", "slaves": [{"name": "s1", "instance": 3000, "station": 1,
          "update_ms": 0, "points": [)" + k_ai + "]}]}]",
       0,
       {"[WARN]mbmaster_map_parse_interval: too small update_ms(0.000000) in s1, use 1\r\n"}},
      {"offline_ms below update_ms", one(k_ai, R"("offline_ms": 500, )"), 0,
       {"[WARN]mbmaster_map_parse_interval: too small offline_ms(500.000000) in s1, use 1000\r\n"}},
      {"timeout_ms too large", one(k_ai, R"("timeout_ms": 20000, )"), 0,
       {"[WARN]mbmaster_parse_slave_attr: too large timeout_ms(20000.000000) in s1, use 10000\r\n"}},
      {"group_reg not a number", one(k_ai, R"("group_reg": "x", )"), -1,
       {"[ERROR]mbmaster_parse_slave_attr: invalid group_reg item in s1\r\n"}},
      {"station 0 on tcp", one(k_ai, R"("station": 0, )"), 0, {}},
      {"station 256 on tcp", one(k_ai, R"("station": 256, )"), -1,
       {"[ERROR]mbmaster_map_parse_interval: invalid station(256.000000) in s1\r\n"}},
      {"serial key on a tcp master", one(k_ai, R"("baudrate": 9600, )"), 0,
       {"[WARN]parseSlave: s1 unknown item: baudrate\r\n"}},
      {"AO on input",
       one(point(R"("object_type": "AO", "address_type": "input", "address": 1, "data_type": "u16")")), -1,
       {"[ERROR]parsePoint: object type conflict with address type in p\r\n"}},
      {"AI on coil", one(point(R"("object_type": "ai", "address_type": "Coil", "address": 1, "data_type": "u16")")), -1,
       {"[ERROR]parsePoint: object type conflict with address type in p\r\n"}},
      {"bad object type", one(point(R"("object_type": "AX", "address_type": "coil", "address": 1)")), -1,
       {"[ERROR]parsePoint: unrecognized object_type(AX) in p\r\n"}},
      {"single write reg and AO float",
       one(point(R"("object_type": "AO", "address_type": "holding", "address": 1, "data_type": "float")"),
           R"("single_write_reg": true, )"),
       0, {"[WARN]parseSlave: because of p discard single_write_reg in s1\r\n"}},
      {"single write reg and AV u32",
       one(point(R"("object_type": "AV", "address_type": "holding", "address": 1, "data_type": "u32")"),
           R"("single_write_reg": true, )"),
       0, {"[INFO]reCheckSingleWriteWritable: device(m1|s1) p value object read-only because of register write singly\r\n"}},
      {"opaque without script",
       one(point(R"("object_type": "AI", "address_type": "input", "address": 1, "data_type": "o48")")), -1,
       {"[ERROR]parsePoint: invalid script item in p\r\n"}},
      {"o400", one(point(R"("object_type": "AI", "address_type": "input", "address": 1, "data_type": "o400")")), -1,
       {"[ERROR]parsePoint: unsupported customized data type(o400) in p\r\n"}},
      {"o24", one(point(R"("object_type": "AI", "address_type": "input", "address": 1, "data_type": "o24")")), -1,
       {"[ERROR]parsePoint: unsupported customized data type(o24) in p\r\n"}},
      {"o", one(point(R"("object_type": "AI", "address_type": "input", "address": 1, "data_type": "o")")), -1,
       {"[ERROR]parsePoint: unsupported customized data type(o) in p\r\n"}},
      {"unknown type", one(point(R"("object_type": "AI", "address_type": "input", "address": 1, "data_type": "x16")")),
       -1, {"[ERROR]parsePoint: unrecognized data_type(x16) in p\r\n"}},
      {"bit field 4+13",
       one(point(R"("object_type": "AI", "address_type": "input", "address": 1, "data_type": "u16",
                 "bit_offset": 4, "bit_len": 13)")),
       -1, {"[ERROR]parsePoint: bit_offset(13.000000) overflow in p\r\n"}},
      {"scale 1e-50",
       one(point(R"("object_type": "AI", "address_type": "input", "address": 1, "data_type": "u16", "scale": 1e-50)")),
       -1, {"[ERROR]parsePoint: scale should not be 0 in p\r\n"}},
      {"scale beyond float",
       one(point(R"("object_type": "AI", "address_type": "input", "address": 1, "data_type": "u16", "scale": 1e39)")),
       -1, {"[ERROR]parsePoint: scale(999999999999999939709166371603178586112.000000) in p out of range of float\r\n"}},
      {"write_only with output_tolerance",
       one(point(R"("object_type": "BO", "address_type": "coil", "address": 1, "write_only": true,
                 "output_tolerance": true)")),
       -1, {"[ERROR]parsePoint: output_tolerance and write_only can not be set at the same time in p\r\n"}},
      {"texts and values of different lengths",
       one(point(R"("object_type": "MI", "address_type": "input", "address": 1, "state_values": [1, 2],
                 "state_texts": ["a"])")),
       -1, {"[ERROR]parsePoint: size of state_texts and state_values not equal in p\r\n"}},
      {"state map [0,1,2] in a 1-bit field",
       one(point(R"("object_type": "MV", "address_type": "holding", "address": 1, "bit_offset": 3, "bit_len": 1,
                 "state_values": [0, 1, 2], "state_texts": ["a", "b", "c"])")),
       -1,
       {"[ERROR]state_map_create: item 2 value(2.000000) out of range\r\n",
        "[ERROR]parsePoint: failed to create state map from state_values in p\r\n"}},
      {"address + count = 65537",
       one(point(R"("object_type": "AI", "address_type": "input", "address": 65535, "data_type": "u32")")), -1,
       {"[ERROR]parsePoint: invalid address value(65535.000000) and data len(2) in p\r\n"}},
      {"address 65535 u16",
       one(point(R"("object_type": "AI", "address_type": "input", "address": 65535, "data_type": "u16")")), 0, {}},
      {"instance 1e20", one(R"({"name": "p", "instance": 1e20, "object_type": "AI"})"), -1,
       {"[ERROR]pnt_def_parse: invalid instance(100000000000000000000.000000) in p\r\n"}},
      {"leftover point key", one(point(R"("object_type": "BI", "address_type": "coil", "address": 1, "bit_offset": 2)")), 0,
       {"[WARN]parsePoint: p unknown item: bit_offset\r\n"}},
      {"BO on a register without bit_offset",
       one(point(R"("object_type": "BO", "address_type": "holding", "address": 1)")), -1,
       {"[ERROR]parsePoint: invalid bit_offset item for binary object type in p\r\n"}},
      {"server port 0", R"([{"name": "m1", "server": "127.0.0.1:0", "slaves": []}])", -1,
       {"[ERROR]parseMaster: invalid server(127.0.0.1:0)\r\n"}},
      {"neither serial nor tcp", R"([{"name": "m1"}])", -1, {"[ERROR]parseMaster: neither serial nor tcp in m1\r\n"}},
      {"no port: 502, connect_timeout clamped", R"([{"name": "m1", "server": "127.0.0.1", "connect_timeout": 0}])", 0,
       {"[WARN]parseMaster: too small connect_timeout(0.000000) in m1, use 1\r\n"}},
      {"two slaves of one name",
       R"([{"name": "m1", "server": "127.0.0.1:1502", "slaves": [
          {"name": "s1", "instance": 3000, "station": 1, "update_ms": 1000, "points": [)" + k_ai + R"(]},
          {"name": "s1", "instance": 4000, "station": 2, "update_ms": 1000, "points": [)" + k_ai + "]}]}]",
       -1, {"[ERROR]master_rt_init: duplicated slave name\r\n", "[ERROR]mbmaster_map_start: init master info failed\r\n"}},
      {"one slave name on two masters",
       R"([{"name": "m1", "server": "127.0.0.1:1502", "slaves": [
          {"name": "s1", "instance": 3000, "station": 1, "update_ms": 1000, "points": [)" + k_ai + R"(]}]},
          {"name": "m2", "server": "127.0.0.1:1503", "slaves": [
          {"name": "s1", "instance": 4000, "station": 2, "update_ms": 1000, "points": [)" + k_ai + "]}]}]",
       0, {}},
      {"two outputs on one register",
       one(point(R"("object_type": "AO", "address_type": "holding", "address": 10, "data_type": "u16")") + "," +
           R"({"name": "q", "instance": 6, "object_type": "AO", "address_type": "holding", "address": 10,
               "data_type": "u16"})"),
       -1, {"[ERROR]mb_check_output_overlay: p conflict with q\r\n"}},
      {"two bit-field outputs of one register",
       one(point(R"("object_type": "BO", "address_type": "holding", "address": 10, "bit_offset": 0)") + "," +
           R"({"name": "q", "instance": 6, "object_type": "BO", "address_type": "holding", "address": 10,
               "bit_offset": 1})"),
       0, {}},
      {"device instance 1500", one(k_ai, R"("instance": 1500, )"), -1,
       {"[ERROR]devbase_def_parse: invalid instance(1500) in s1\r\n"}},
  };
  for (const row_t &r : rows) {
    SCOPED_TRACE(r.what);
    std::string log;
    EXPECT_EQ(start(r.conf, &log), r.result) << log;
    size_t at = 0;
    for (const std::string &line : r.lines) {
      const size_t found = log.find(line, at);
      EXPECT_NE(found, std::string::npos) << "missing: " << line << "in:\n" << log;
      if (found != std::string::npos) at = found + line.size();
    }
    if (r.result < 0) EXPECT_EQ(object_count(&default_app_layer), 1u) << "left behind";
    mbmaster_map_stop();
    drain();
    EXPECT_EQ(object_count(&default_app_layer), 1u);
    EXPECT_EQ(map_capacity_count(map_counter_t::points), 0u);
  }
}

// The line of each bad value of a key, word for word: a clamped value is the
// whole log of a start that succeeds, a refused one the first line of one
// that fails.
TEST_F(MbConfigTest, KeyTexts) {
  auto ai = [](const std::string &extra) {
    return one(point(R"("object_type": "AI", "address_type": "input", "address": 1, "data_type": "u16", )" + extra));
  };
  auto mv = [](const std::string &extra) {
    return one(point(R"("object_type": "MV", "address_type": "holding", "address": 1, "state_values": [0, 1],
                       "state_texts": ["a", "b"], )" + extra));
  };
  auto bv = [](const std::string &extra) {
    return one(point(R"("object_type": "BV", "address_type": "holding", "address": 1, )" + extra));
  };
  auto slave = [](const std::string &keys) {
    return R"([{"name": "m1", "server": "127.0.0.1:1502", "slaves": [{"name": "s1", "instance": 3000, )" + keys +
           R"("points": [)" + k_ai + "]}]}]";
  };
  const char *bad_point = "[ERROR]parsePoint: ";
  const struct {
    std::string conf;
    int result;
    std::string line;
  } rows[] = {
      {one(point(R"("object_type": "AO", "address_type": "holding", "address": 1, "data_type": "u16",
                 "write_only": 0)")),
       -1, "invalid write_only item in p"},
      {ai(R"("bit_offset": "x")"), -1, "invalid bit_offset in p"},
      {ai(R"("bit_offset": 15.5)"), -1, "bit_offset(15.500000) overflow in p"},
      {ai(R"("bit_len": null)"), -1, "invalid bit_len in p"},
      {ai(R"("bit_len": 0.5)"), -1, "bit_offset(0.500000) overflow in p"},
      {ai(R"("cov_increment": true)"), -1, "invalid cov_increment item in p"},
      {ai(R"("offset": -1e39)"), -1,
       "offset(-999999999999999939709166371603178586112.000000) in p out of range of float"},
      {ai(R"("scale": "2")"), -1, "invalid scale item in p"},
      {ai(R"("unit": 65536)"), -1, "invalid unit(65536.000000) in p"},
      {ai(R"("unit": [])"), -1, "invalid unit item in p"},
      {mv(R"("reg_num": 3)"), -1, "invalid reg_num value(3.000000) in p"},
      {mv(R"("reg_num": "1")"), -1, "invalid reg_num item in p"},
      {mv(R"("bit_offset": 16)"), -1, "invalid bit_offset value(16.000000) in p"},
      {mv(R"("bit_offset": "0")"), -1, "invalid bit_offset item in p"},
      {mv(R"("bit_offset": 3, "bit_len": 14)"), -1, "bit_len value(14.000000) overflow in p"},
      {mv(R"("bit_len": false)"), -1, "invalid bit_len item in p"},
      {bv(R"("bit_offset": -0.5)"), -1, "invalid bit_offset value(-0.500000) in p"},
      {bv(R"("bit_offset": "1")"), -1, "invalid bit_offset item for binary object type in p"},
      {bv(R"("bit_offset": 1, "polarity": 1)"), -1, "invalid polarity item in p"},
      {one(k_ai, R"("timeout_ms": 0.5, )"), 0,
       "[WARN]mbmaster_parse_slave_attr: too small timeout_ms(0.500000) in s1, use 1\r\n"},
      {one(k_ai, R"("single_write_coil": 1, )"), -1,
       "[ERROR]mbmaster_parse_slave_attr: invalid single_write_coil item in s1\r\n"},
      {one(k_ai, R"("group_bit": 2000.5, "unused_reg": -1, )"), 0,
       "[WARN]mbmaster_parse_slave_attr: too large group_bit(2000.500000) in s1, use 2000\r\n"
       "[WARN]mbmaster_parse_slave_attr: too small unused_reg(-1.000000) in s1, use 0\r\n"},
      {slave(R"("update_ms": 1000, )"), -1, "[ERROR]mbmaster_map_parse_interval: invalid station item in s1\r\n"},
      {slave(R"("station": 1, "update_ms": "1", )"), -1,
       "[ERROR]mbmaster_map_parse_interval: invalid update_ms item in s1\r\n"},
      {one(k_ai, R"("offline_ms": 4e6, )"), 0,
       "[WARN]mbmaster_map_parse_interval: too large offline_ms(4000000.000000) in s1, use 3600000\r\n"},
      {one(k_ai, R"("float_little_endian": 1, )"), -1, "[ERROR]parseSlave: invalid float_little_endian item in s1\r\n"},
      {one(k_ai, "", R"("reconnect_interval": 70000, "x": 1, )"), 0,
       "[WARN]parseMaster: too large reconnect_interval(70000.000000) in m1, use 60000\r\n"
       "[WARN]parseMaster: m1 unknown item: x\r\n"},
      {one(k_ai, "", R"("keepalive": "x", )"), -1, "[ERROR]parseMaster: invalid keepalive item in m1\r\n"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.conf);
    const std::string line = r.line.back() == '\n' ? r.line : bad_point + r.line + "\r\n";
    std::string log;
    EXPECT_EQ(start(r.conf, &log), r.result);
    if (r.result == 0) EXPECT_EQ(log, line);
    else EXPECT_EQ(log.substr(0, line.size()), line) << log;
    mbmaster_map_stop();
    drain();
  }
  // A serial line's keys, as a slave or a request gives them.
  const struct {
    const char *json;
    int result;
    std::string log;
    uint16_t frame_ms;
  } serial[] = {
      {"{}", 0, "[ERROR]mbmaster_parse_serial_para: invalid baudrate item in mib\r\n", 0},
      {R"({"baudrate": 700})", 0, "[ERROR]mbmaster_parse_serial_para: invalid baudrate(700.000000) in mib\r\n", 0},
      {R"({"baudrate": 9600, "parity": 1})", 0, "[ERROR]mbmaster_parse_serial_para: invalid parity item in mib\r\n", 0},
      {R"({"baudrate": 9600, "parity": "x"})", 0, "[ERROR]mbmaster_parse_serial_para: unknown parity(x) in mib\r\n", 0},
      {R"({"baudrate": 9600, "ascii": 1})", 0, "[ERROR]mbmaster_parse_serial_para: invalid ascii item in mib\r\n", 0},
      {R"({"baudrate": 9600, "ascii": true})", 1, "", 500},
      {R"({"baudrate": 9600, "ascii": true, "intframe_ms": 0})", 1,
       "[WARN]mbmaster_parse_serial_para: too small interframe_ms(0.000000) in mib, use 1\r\n", 1},
      {R"({"baudrate": 9600, "ascii": true, "intframe_ms": 1001})", 1,
       "[WARN]mbmaster_parse_serial_para: too large interframe_ms(1001.000000) in mib, use 1000\r\n", 1000},
      {R"({"baudrate": 9600, "ascii": true, "intframe_ms": "1"})", 0,
       "[ERROR]mbmaster_parse_serial_para: invalid interframe_ms item in mib\r\n", 0},
      {R"({"baudrate": 9600, "leading_ms": 1000.5})", 1,
       "[WARN]mbmaster_parse_serial_para: too large leading_ms(1000.500000) in mib, use 1000\r\n", 1000},
  };
  for (const auto &r : serial) {
    SCOPED_TRACE(r.json);
    json_item_t *j = json_parse(r.json);
    mb_serial_para_t para;
    int got = -1;
    EXPECT_EQ(logged([&] { got = mbmaster_parse_serial_para(&para, j, 1000, "mib"); }), r.log);
    EXPECT_EQ(got, r.result);
    if (got) EXPECT_EQ(para.frame_ms, r.frame_ms);
    json_delete(j);
  }
}

// A slave whose view would take a name that another object has: refused
// while parsing, with a line that names it.
TEST_F(MbConfigTest, NameTakenByAnotherObject) {
  namechain_t *m = namechain_new(nullptr, "m1", true);
  structured_view_t *other = map_view_create(namechain_new(m, "s1", true), 9000, nullptr, MAP_NODE_DEVICE);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(object_attach(&default_app_layer, other), 0);
  std::string log;
  EXPECT_EQ(start(one(k_ai), &log), -1);
  EXPECT_NE(log.find("[ERROR]parseSlave: name m1|s1 already used by another object\r\n"), std::string::npos) << log;
  namechain_t *s1 = other->name->parent;
  map_view_destroy(other);
  namechain_free(s1);
  namechain_free(m);
}

#if ROUTERD_HAVE_LUA
// Opaque points and their scripts: the directions a script offers decide.
TEST_F(MbConfigTest, ScriptsOfOpaquePoints) {
  const std::string scripts = R"({"m2b": "return function(i, r) return 1 end",
                                 "b2m": "return nil, function(i, v) return '\\0\\0' end"})";
  auto conf = [&](const char *type, const char *script) {
    return R"({"script": )" + scripts + R"(, "master": )" +
           one(point(std::string(R"("object_type": ")") + type + R"(", "address_type": "holding", "address": 1,
                     "data_type": "o16", "script": ")" + script + R"(")")) + "}";
  };
  const row_t rows[] = {
      {"unknown script", conf("AI", "nope"), -1, {"[ERROR]parsePoint: p no such script: nope\r\n"}},
      {"AO without BACnet to Modbus", conf("AO", "m2b"), -1,
       {"[ERROR]parsePoint: p script: m2b not support BACnet to Modbus conversion\r\n"}},
      {"AV without BACnet to Modbus", conf("AV", "m2b"), 0,
       {"[INFO]parsePoint: p AV read-only because of un-support from script: m2b\r\n"}},
      {"AI without Modbus to BACnet", conf("AI", "b2m"), -1,
       {"[ERROR]parsePoint: p script: b2m not support Modbus to BACnet conversion\r\n"}},
      {"a script that does not load", R"({"script": {"bad": "return 1 +"}, "master": []})", -1, {"[ERROR]bad init: "}},
  };
  for (const row_t &r : rows) {
    SCOPED_TRACE(r.what);
    std::string log;
    EXPECT_EQ(start(r.conf, &log), r.result) << log;
    for (const std::string &line : r.lines) EXPECT_NE(log.find(line), std::string::npos) << line << "in:\n" << log;
    mbmaster_map_stop();
    drain();
    EXPECT_EQ(object_count(&default_app_layer), 1u);
  }
}
#endif

object_t *find(app_layer_t *layer, uint32_t type, uint32_t instance) {
  return object_find(layer, object_id(type, instance));
}

TEST_F(MbConfigTest, ObjectsWithoutVirtualBus) {
  std::string log;
  const std::string points = k_ai + R"(, {"name": "q", "instance": 6, "object_type": "MO", "address_type": "holding",
      "address": 11, "state_values": [1, 2, 7], "state_texts": ["a", "b", "c"]},
      {"name": "r", "instance": 7, "object_type": "BV", "address_type": "discrete", "address": 3,
       "polarity": true, "state_texts": ["off", "on"]},
      {"name": "t", "instance": 8, "object_type": "AO", "address_type": "holding", "address": 20,
       "data_type": "float", "unit": 62, "cov_increment": 0.5, "write_only": true})";
  ASSERT_EQ(start(one(points), &log), 0) << log;
  auto *view = static_cast<structured_view_t *>(find(&default_app_layer, OBJECT_STRUCTURED_VIEW, 3000));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(object_name(view), "m1|s1|");
  EXPECT_EQ(view->node_type, MAP_NODE_DEVICE);
  EXPECT_EQ(view->count, 4);
  object_t *ai = find(&default_app_layer, OBJECT_ANALOG_INPUT, 3005);
  ASSERT_NE(ai, nullptr);
  EXPECT_EQ(object_name(ai), "m1|s1|p");
  EXPECT_EQ(static_cast<analog_object_t *>(ai)->units, 95u);
  auto *mo = static_cast<multistate_object_t *>(find(&default_app_layer, OBJECT_MULTI_STATE_OUTPUT, 3006));
  ASSERT_NE(mo, nullptr);
  EXPECT_EQ(mo->states, 3u);
  EXPECT_EQ(text_array_at(mo->texts.texts, mo->texts.count, 2), "c");
  auto *bv = static_cast<binary_object_t *>(find(&default_app_layer, OBJECT_BINARY_VALUE, 3007));
  ASSERT_NE(bv, nullptr);
  EXPECT_EQ(bv->polarity, 1);
  EXPECT_EQ(text_array_at(bv->texts.texts, bv->texts.count, 1), "on");
  EXPECT_EQ(bv->cls, object_cls_get_bv()) << "a discrete input is read-only";
  auto *ao = static_cast<analog_object_t *>(find(&default_app_layer, OBJECT_ANALOG_OUTPUT, 3008));
  ASSERT_NE(ao, nullptr);
  EXPECT_EQ(ao->units, 62u);
  EXPECT_EQ(ao->cov_increment, 0.5f);
  EXPECT_EQ(object_reliability(ao), MB_RELIABILITY_NO_OUTPUT) << "write-only: no output until written";
  // Until its first full round of reads the slave is offline.
  EXPECT_EQ(object_reliability(ai), RELIABILITY_COMMUNICATION_FAILURE);
  // Status objects of device 3000: n = 3.
  object_t *online = find(&default_app_layer, OBJECT_BINARY_INPUT, 10);
  object_t *delay = find(&default_app_layer, OBJECT_ANALOG_INPUT, 10);
  object_t *rate = find(&default_app_layer, OBJECT_ANALOG_INPUT, 11);
  ASSERT_TRUE(online && delay && rate);
  EXPECT_EQ(object_name(online), "m1|s1|comm|online");
  EXPECT_EQ(object_name(delay), "m1|s1|comm|updateDelay");
  EXPECT_EQ(object_name(rate), "m1|s1|comm|failRate");
  EXPECT_EQ(text_view(online->description), "Online/offline status");
  EXPECT_EQ(static_cast<analog_object_t *>(delay)->units, 73u);
  EXPECT_EQ(static_cast<analog_object_t *>(rate)->units, 98u);
  EXPECT_EQ(static_cast<binary_object_t *>(online)->present, 0);
  object_t *mm = object_find_name(&default_app_layer, "modbusMaster|", 13);
  ASSERT_NE(mm, nullptr);
  EXPECT_EQ(static_cast<structured_view_t *>(mm)->count, 3);
  EXPECT_EQ(static_cast<structured_view_t *>(mm)->node_type, MAP_NODE_COLLECTION);
  EXPECT_EQ(map_capacity_count(map_counter_t::points), 4u);
  EXPECT_EQ(map_capacity_count(map_counter_t::devices), 1u);
  // A second start is refused.
  EXPECT_EQ(start(one(k_ai), &log), -1);
  EXPECT_EQ(log, "[ERROR]mbmaster_map_start: already started\r\n");
}

TEST_F(MbConfigTest, ObjectsWithVirtualBus) {
  vbus();
  json_item_t *devices = json_parse(R"([{"instance": 77}])");
  std::string log;
  ASSERT_EQ(start(one(k_ai), &log, devices), 0) << log;
  json_delete(devices);
  mb_slave_rt_t *s = mb_slave_find(mb_master_find("m1"), "s1");
  ASSERT_NE(s, nullptr);
  ASSERT_NE(s->layer, nullptr);
  EXPECT_EQ(device_instance(s->layer), 77u) << "the instance of update.conf";
  object_t *ai = find(s->layer, OBJECT_ANALOG_INPUT, 5);
  ASSERT_NE(ai, nullptr);
  EXPECT_EQ(object_name(ai), "p");
  EXPECT_EQ(object_name(s->layer->device), "m1|s1");
  EXPECT_EQ(s->layer->dcc.state, dcc_state::offline) << "not answering until online";
  const uint32_t n = s->layer->index;
  EXPECT_NE(find(&default_app_layer, OBJECT_BINARY_INPUT, 5 * (n - 1)), nullptr);
  EXPECT_NE(find(&default_app_layer, OBJECT_ANALOG_INPUT, 5 * (n - 1) + 1), nullptr);
}

}  // namespace
