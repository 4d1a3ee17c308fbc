#include "datalink/datalink.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/json.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

std::string print(const json_item_t *n) {
  char *t = json_print_buffered(n, 64, 0);
  std::string s = t != nullptr ? t : "(none)";
  free(t);
  return s;
}

struct create_case_t {
  const char *doc;
  bool ok;
  const char *log;   // everything printed
  const char *left;  // the port object afterwards
  uint32_t capture_size;
};

constexpr create_case_t k_create_cases[] = {
    {R"({"dl_type":"DUMMY"})", true, "", "{}", 0},
    {R"({"dl_type":"DUMMY","capture_size":70000.7})", true, "", "{}", 70000},
    {R"({"capture_size":0,"dl_type":"DUMMY","resource_name":"eth0"})", true, "",
     R"({"resource_name":"eth0"})", 0},
    {R"({"dl_type":"DUMMY","capture_size":-1})", false,
     "[ERROR]datalink_port_create: capture_size(-1) should >=0 \r\n", R"({"dl_type":"DUMMY"})", 0},
    {R"({"dl_type":"DUMMY","capture_size":"64k"})", false,
     "[ERROR]datalink_port_create: capture_size item is not number\r\n", R"({"dl_type":"DUMMY"})",
     0},
    {R"({"capture_size":-5})", false,
     "[ERROR]datalink_port_create: capture_size(-5) should >=0 \r\n", "{}", 0},
    {R"({"capture_size":0})", false, "[ERROR]datalink_port_create: get dl_type item failed\r\n",
     "{}", 0},
    {R"({"dl_type":2})", false,
     "[ERROR]datalink_port_create: dl_type item value is not string\r\n", "{}", 0},
    {R"({"dl_type":"mstp"})", false,
     "[ERROR]datalink_port_create: unsupported dl_type:(mstp)\r\n", "{}", 0},
    {R"({"dl_type":"DUMMY "})", false,
     "[ERROR]datalink_port_create: unsupported dl_type:(DUMMY )\r\n", "{}", 0},
    {R"({"dl_type":"MSTP"})", false,
     "[ERROR]mstp_port_create: get resource_name item failed\r\n"
     "[ERROR]datalink_port_create: create mstp failed\r\n",
     "{}", 0},
    {R"(["DUMMY"])", false, "[ERROR]datalink_port_create: not json object\r\n", R"(["DUMMY"])", 0},
};

TEST(DatalinkCreate, ByDlType) {
  for (const create_case_t &c : k_create_cases) {
    SCOPED_TRACE(c.doc);
    json_item_t *obj = json_parse(c.doc);
    ASSERT_NE(obj, nullptr);
    CaptureStdout();
    datalink_t *port = datalink_port_create(obj, nullptr);
    EXPECT_EQ(GetCapturedStdout(), c.log);
    EXPECT_EQ(print(obj), c.left);
    EXPECT_EQ(port != nullptr, c.ok);
    if (port != nullptr) {
      EXPECT_EQ(dl_get_type(port), dl_type_t::dummy);
      EXPECT_EQ(port->capture.size, c.capture_size);
      EXPECT_EQ(port->capture.ring, nullptr);
      port->ops.destroy(port);
    }
    json_delete(obj);
  }
}

TEST(DatalinkCreate, NullObject) {
  CaptureStdout();
  EXPECT_EQ(datalink_port_create(nullptr, nullptr), nullptr);
  EXPECT_EQ(GetCapturedStdout(), "[ERROR]datalink_port_create: null argument\r\n");
}

TEST(DatalinkCreate, TypeNamesRoundTrip) {
  for (dl_type_t t : {dl_type_t::bip, dl_type_t::mstp, dl_type_t::eth, dl_type_t::vbus,
                      dl_type_t::dummy, dl_type_t::btcp}) {
    datalink_t p{};
    dl_set_type(&p, t);
    EXPECT_EQ(dl_get_type(&p), t) << dl_type_name(t);
  }
  EXPECT_STREQ(dl_type_name(dl_type_t::eth), "ETH");
}

// The dummy port is the head with every default.
TEST(DatalinkDummy, Defaults) {
  json_item_t *obj = json_parse(R"({"dl_type":"DUMMY"})");
  datalink_t *p = datalink_port_create(obj, nullptr);
  json_delete(obj);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(dl_get_mac_len(p), 1);
  EXPECT_EQ(dl_get_startup_delay(p), 0);
  EXPECT_EQ(dl_get_max_apdu_class(p), 2);
  EXPECT_EQ(dl_max_apdu(p), 1476);
  EXPECT_EQ(p->max_npdu, 1497);
  EXPECT_EQ(p->flags, 0x4701);  // class 2, kind 7, MAC length 1
  EXPECT_EQ(p->capture.decode_capture, dl_default_decode_capture);
  EXPECT_EQ(p->capture.link_type, 0);
  EXPECT_EQ(p->capture.raw_link_type, 0);
  EXPECT_EQ(p->capture.time_unit_us, 1);
  EXPECT_TRUE(list_empty(&p->capture.create_list));
  EXPECT_TRUE(list_empty(&p->capture.use_list));

  buf_space_t<16> npdu;
  ASSERT_EQ(buf_init(&npdu.buf, 16), 0);
  EXPECT_EQ(p->ops.startup(p), 0);
  EXPECT_EQ(p->ops.send_pdu(p, nullptr, &npdu.buf, 0, 0), 0);
  dl_mac_t dst{1, {9}};
  EXPECT_EQ(p->ops.send_pdu(p, &dst, &npdu.buf, 3, 1), 0);
  EXPECT_EQ(p->tx_all, 2u);
  EXPECT_EQ(p->tx_ok, 2u);
  EXPECT_EQ(p->rx_all, 0u);

  uint8_t mac[8] = {0xaa};
  EXPECT_EQ(p->ops.get_local_mac(p, mac), 1);
  EXPECT_EQ(mac[0], 0);
  char text[DL_MAC_TEXT_SIZE];
  const uint8_t b255 = 255;
  EXPECT_EQ(p->ops.print_mac(text, &b255), 3);
  EXPECT_STREQ(text, "255");

  json_item_t *cfg = p->ops.get_cfg_changing(p);
  EXPECT_EQ(print(cfg), "{}");
  json_delete(cfg);

  // Counters are unsigned 32-bit in the MIB, never printed negative.
  p->rx_all = 0xffffffffu;
  p->rx_ok = 7;
  json_item_t *mib = p->ops.get_mib(p);
  EXPECT_EQ(print(mib), R"({"tx_all":2,"tx_ok":2,"rx_all":4294967295,"rx_ok":7})");
  json_delete(mib);
  p->ops.clear_historics_mib(p);
  EXPECT_EQ(p->tx_all + p->tx_ok + p->rx_all + p->rx_ok, 0u);

  p->ops.net_changed(p);
  p->ops.lock(p);
  p->ops.unlock(p);
  p->ops.stop(p);
  p->ops.destroy(p);
}

// A kind derives its table from the defaults in a constant expression.
int _refuse_startup(datalink_t *) noexcept { return -ENODEV; }
constexpr datalink_ops_t k_kind_ops = [] {
  datalink_ops_t o = datalink_default_ops;
  o.startup = _refuse_startup;
  return o;
}();
static_assert(k_kind_ops.startup == _refuse_startup);
static_assert(k_kind_ops.send_pdu == dl_default_send_pdu);

TEST(DatalinkDefaults, NullArguments) {
  buf_space_t<4> npdu;
  ASSERT_EQ(buf_init(&npdu.buf, 4), 0);
  datalink_t p{};
  datalink_port_init(&p);
  dl_mac_t m{};
  uint8_t out[8];
  CaptureStdout();
  EXPECT_EQ(dl_default_send_pdu(nullptr, nullptr, &npdu.buf, 0, 0), -EINVAL);
  EXPECT_EQ(dl_default_send_pdu(&p, nullptr, nullptr, 0, 0), -EINVAL);
  EXPECT_EQ(dl_default_startup(nullptr), -EINVAL);
  EXPECT_EQ(datalink_get_mib(nullptr), nullptr);
  EXPECT_EQ(dl_get_local_mac(&p, nullptr), -EINVAL);
  EXPECT_EQ(dl_print_mac(nullptr, out), -EINVAL);
  EXPECT_EQ(dl_parse_mac(&m, nullptr), -EINVAL);
  EXPECT_EQ(dl_check_dst(nullptr, &m), 0);
  datalink_port_init(nullptr);
  const std::string log = GetCapturedStdout();
  EXPECT_NE(log.find("[ERROR]dl_default_send_pdu: null argument\r\n"), std::string::npos);
  EXPECT_NE(log.find("[ERROR]datalink_get_mib: null argument\r\n"), std::string::npos);
  EXPECT_NE(log.find("[ERROR]dl_parse_mac: null argument\r\n"), std::string::npos);
  EXPECT_NE(log.find("[ERROR]datalink_port_init: null argument\r\n"), std::string::npos);
  EXPECT_EQ(p.tx_all, 0u);
}

TEST(DatalinkFlags, FieldsAreIndependent) {
  datalink_t p{};
  datalink_port_init(&p);
  dl_set_type(&p, dl_type_t::btcp);
  dl_set_mac_len(&p, 6);
  dl_set_startup_delay(&p, 15);
  dl_set_max_apdu_class(&p, 1);
  EXPECT_EQ(dl_get_mac_len(&p), 6);
  EXPECT_EQ(dl_get_startup_delay(&p), 15);
  EXPECT_EQ(dl_get_type(&p), dl_type_t::btcp);
  EXPECT_EQ(dl_max_apdu(&p), 480);
  EXPECT_EQ(p.flags & 0x8000, 0);
  // init keeps the kind and resets the rest.
  datalink_port_init(&p);
  EXPECT_EQ(p.flags, 0x4801);
}

struct mac_case_t {
  const char *text;
  int rc;
  uint8_t byte;
};
constexpr mac_case_t k_mac_cases[] = {
    {"0x10", 0, 16}, {"010", 0, 8},     {"", 0, 0},         {"  \t7", 0, 7},
    {"0XfF", 0, 255}, {"0", 0, 0},      {"0000000000012", 0, 10},
    {"256", -EINVAL, 0}, {"-1", -EINVAL, 0}, {"5 ", -EINVAL, 0}, {"   ", -EINVAL, 0},
    {"0x", -EINVAL, 0},  {"0x100", -EINVAL, 0}, {"08", -EINVAL, 0}, {"+5", -EINVAL, 0},
    {"0xg", -EINVAL, 0}, {"12a", -EINVAL, 0},   {"99999999999999999999999", -EINVAL, 0},
};

TEST(DatalinkMac, Parse) {
  for (const mac_case_t &c : k_mac_cases) {
    SCOPED_TRACE(c.text);
    dl_mac_t m{0, {0xee}};
    CaptureStdout();
    EXPECT_EQ(dl_parse_mac(&m, c.text), c.rc);
    const std::string log = GetCapturedStdout();
    if (c.rc == 0) {
      EXPECT_EQ(log, "");
      EXPECT_EQ(m.len, 1);
      EXPECT_EQ(m.addr[0], c.byte);
    } else {
      EXPECT_EQ(log, std::string("[WARN]dl_parse_mac: invalid mac(") + c.text + ")\r\n");
      EXPECT_EQ(m.len, 0);
    }
  }
}

TEST(DatalinkMac, CheckDst) {
  datalink_t p{};
  datalink_port_init(&p);
  const dl_mac_t one{1, {255}}, bcast{0, {}}, six{6, {1, 2, 3, 4, 5, 6}};
  EXPECT_EQ(p.ops.check_dst(&p, &one), 1);
  CaptureStdout();
  EXPECT_EQ(p.ops.check_dst(&p, &bcast), 0);
  EXPECT_EQ(p.ops.check_dst(&p, &six), 0);
  EXPECT_EQ(GetCapturedStdout(), "[WARN]dl_check_dst: invalid dst mac len\r\n"
                                 "[WARN]dl_check_dst: invalid dst mac len\r\n");
}

TEST(DatalinkMac, AddressTailServesAsMac) {
  bacnet_address_t a{5, 2, {0x12, 0x34}};
  const dl_mac_t *m = dl_mac_of(&a);
  EXPECT_EQ(m->len, 2);
  EXPECT_EQ(m->addr[1], 0x34);
}

TEST(DatalinkCfgChanged, Bitmap) {
  datalink_cfg_changed_reset();
  datalink_cfg_changed_set(33);
  datalink_cfg_changed_set(255);
  datalink_cfg_changed_set(0);
  json_item_t *j = datalink_cfg_changed_json();
  EXPECT_EQ(print(j), "[1,2,0,0,0,0,0,2147483648]");
  json_delete(j);
  datalink_cfg_changed_set(33);
  datalink_cfg_changed_clear(33);
  EXPECT_FALSE(datalink_cfg_changed_test(33));
  EXPECT_TRUE(datalink_cfg_changed_test(255));
  CaptureStdout();
  datalink_cfg_changed_set(256);
  EXPECT_EQ(GetCapturedStdout(), "[ERROR]datalink_cfg_changed_set: invalid port id(256)\r\n");
  datalink_cfg_changed_reset();
  j = datalink_cfg_changed_json();
  EXPECT_EQ(print(j), "[0,0,0,0,0,0,0,0]");
  json_delete(j);
}

// Destroying a port that still captures gives its ring back to the total.
TEST(DatalinkDummy, DestroyReleasesCapture) {
  datalink_t *p = dummy_port_create(nullptr, nullptr);
  ASSERT_NE(p, nullptr);
  const uint32_t before = datalink_capture_total();
  ASSERT_EQ(datalink_capture_setup(p, 1, 65536), 0);
  capture_milestone_t *m = capture_milestone_mark(&p->capture, capture_type_t::raw, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(datalink_capture_total(), before + 65536);
  p->ops.destroy(p);
  EXPECT_EQ(datalink_capture_total(), before);
}

}  // namespace
