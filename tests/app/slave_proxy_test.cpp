// MS/TP slave proxy against fake MS/TP ports and a fake transaction state
// machine on the driven timer wheel: scan order and pacing, probe answers
// turned into bindings, manual bindings from the configuration, writes of
// the binding lists, resets before start-up and during a probe, the pause
// under DeviceCommunicationControl, and the proxied I-Ams.
#include "app/slave_proxy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "app/object.h"
#include "datalink/datalink.h"
#include "platform/el.h"
#include "platform/json.h"
#include "platform/tw.h"
#include "tsm_fake_test_util.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// ---- fakes ------------------------------------------------------------------------------

struct fake_port_t {
  datalink_t dl;
  slave_proxy_port_t sp;
  int station = 3;
  int queued = 0;
  bool bound[256] = {};
};
std::vector<fake_port_t *> g_ports;

using tsm_fake::g_refuse;
using tsm_fake::g_tx;
using tsm_fake::tx_t;
bool g_dcc = true;
int g_runs;  // timer runs seen (each asks for the DCC state once)
struct sent_t {
  uint8_t mac;
  bacnet_address_t dst;
  bytes apdu;
};
std::vector<sent_t> g_sent;
struct learned_t {
  uint32_t instance, max_apdu;
  bacnet_address_t addr;
};
std::vector<learned_t> g_learned;

fake_port_t *_fake(datalink_t *p) noexcept {
  for (fake_port_t *f : g_ports)
    if (&f->dl == p) return f;
  return nullptr;
}
datalink_t *fake_next(datalink_t *p) noexcept {
  for (size_t i = 0; i < g_ports.size(); ++i)
    if (!p) return &g_ports[0]->dl;
    else if (&g_ports[i]->dl == p) return i + 1 < g_ports.size() ? &g_ports[i + 1]->dl : nullptr;
  return nullptr;
}
slave_proxy_port_t *fake_record(datalink_t *p) noexcept { return &_fake(p)->sp; }
int fake_station(datalink_t *p) noexcept { return _fake(p)->station; }
int fake_queued(datalink_t *p) noexcept { return _fake(p)->queued; }
void fake_bound(datalink_t *p, uint8_t mac, bool b) noexcept { _fake(p)->bound[mac] = b; }
int fake_send(datalink_t *, uint8_t mac, const bacnet_address_t *dst, buf_t *apdu) noexcept {
  g_sent.push_back({mac, *dst, bytes(apdu->data, apdu->data + apdu->length)});
  return 0;
}
int fake_add(uint32_t instance, uint32_t max_apdu, const bacnet_address_t *a) noexcept {
  g_learned.push_back({instance, max_apdu, *a});
  return 0;
}
bool fake_dcc() noexcept {
  ++g_runs;
  return g_dcc;
}
constexpr slave_proxy_ops_t k_ops = {tsm_fake::request, tsm_fake::destroy, tsm_fake::data, fake_next,
                                     fake_record,       fake_station,      fake_queued,    fake_bound,
                                     fake_send,         fake_add,          fake_dcc};

// ---- answers ------------------------------------------------------------------------------

// A Protocol_Services_Supported of 41 bits with the given bits set.
std::string pss(std::initializer_list<int> set) {
  uint8_t b[7] = {7, 0, 0, 0, 0, 0, 0};  // 7 unused bits of 48
  for (int n : set) b[1 + n / 8] |= uint8_t(0x80 >> (n % 8));
  char t[40];
  snprintf(t, sizeof t, "85 07 %02X %02X %02X %02X %02X %02X %02X", b[0], b[1], b[2], b[3], b[4], b[5], b[6]);
  return t;
}
std::string oid(uint32_t instance) {
  const uint32_t id = 8u << 22 | instance;
  char t[20];
  snprintf(t, sizeof t, "%02X %02X %02X %02X", id >> 24, (id >> 16) & 255, (id >> 8) & 255, id & 255);
  return t;
}
// A ReadProperty ComplexACK's service data.
bytes rp_ack(uint32_t instance, uint32_t prop, const std::string &value) {
  char t[200];
  snprintf(t, sizeof t, "0C %s 19 %02X 3E %s 3F", oid(instance).c_str(), prop, value.c_str());
  return hex(t);
}

// What a station answers: its instance and values.
struct station_t {
  uint32_t instance;
  std::string services;
  const char *seg = "91 03", *vendor = "21 07", *max_apdu = "22 01 E0";
};

const station_t k_slave{77, pss({12})};

class SlaveProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(el_init(el_default()), 0);
    ASSERT_EQ(tw_init_driven(tw_default(), el_default(), 1000), 0);
    slave_proxy_set_ops(&k_ops);
    g_refuse = false;
    g_dcc = true;
    g_runs = 0;
  }
  void TearDown() override {
    slave_proxy_stop();
    for (fake_port_t *p : g_ports) {
      slave_proxy_port_exit(&p->sp);
      delete p;
    }
    g_ports.clear();
    tsm_fake::clear();
    g_sent.clear();
    g_learned.clear();
    slave_proxy_set_ops(nullptr);
    tw_exit(tw_default());
    el_exit(el_default());
  }
  fake_port_t *add_port(const char *cfg, uint16_t net = 2) {
    auto *p = new fake_port_t{};
    datalink_port_init(&p->dl);
    dl_set_type(&p->dl, dl_type_t::mstp);
    p->dl.net_num = net;
    p->dl.port_id = static_cast<uint8_t>(g_ports.size());
    json_item_t *j = json_parse(cfg);
    EXPECT_EQ(slave_proxy_port_init(&p->dl, &p->sp, j), 0) << cfg;
    json_delete(j);
    g_ports.push_back(p);
    return p;
  }
  // Drives the wheel until the proxy timer has run once more.
  void run() {
    const int before = g_runs;
    for (int i = 0; i < 40 && g_runs == before; ++i) tw_advance(tw_default(), 1);
    ASSERT_NE(g_runs, before) << "no timer run";
  }
  tx_t *pending(uint8_t mac) {
    for (tx_t *t : g_tx)
      if (!t->destroyed && t->mac == mac && t->user) return t;
    return nullptr;
  }
  // A started port whose station 9 answered its probes and is bound.
  void bound_slave(fake_port_t **out) {
    fake_port_t *p = *out = add_port("{\"enable\": true, \"auto_discovery\": true, \"discovery_nodes\": [9]}");
    ASSERT_EQ(slave_proxy_startup(), 0);
    for (int i = 0; i < 2; ++i) run();
    (void)answer(9, k_slave);
    ASSERT_TRUE(p->bound[9]);
  }
  // Station 9's probe once its interval has passed: it leaves one run after
  // the scan that wants it; the runs' jitter decides which.
  void reprobe(tx_t **out) {
    tw_advance(tw_default(), 300 * 20);
    for (int i = 0; i < 3 && !pending(9); ++i) run();
    *out = pending(9);
    ASSERT_NE(*out, nullptr);
  }
  // Ends t with a reply (status >= 0) or a failure; the state machine
  // calls it no more afterwards.
  static void reply(tx_t *t, int status, const bytes &data = {}) {
    tsm_fake::finish(t, status, data);
    t->user = nullptr;
  }
  // Answers the probes of mac as the station does until none is pending;
  // the services the probes read, in order ("97", "107", "rpm", ...).
  std::vector<std::string> answer(uint8_t mac, const station_t &s) {
    std::vector<std::string> read;
    for (tx_t *t = pending(mac); t; t = pending(mac)) {
      if (t->req.size() >= 4 && t->req[3] == 14) {
        read.push_back("rpm");
        char v[200];
        snprintf(v, sizeof v, "0C %s 1E 29 6B 4E %s 4F 29 78 4E %s 4F 29 3E 4E %s 4F 1F", oid(s.instance).c_str(),
                 s.seg, s.vendor, s.max_apdu);
        reply(t, 3, hex(v));
        continue;
      }
      const uint32_t prop = t->req[10];
      read.push_back(std::to_string(prop));
      const std::string v = prop == 97 ? s.services : prop == 107 ? s.seg : prop == 120 ? s.vendor : s.max_apdu;
      reply(t, 3, rp_ack(s.instance, prop, v));
    }
    return read;
  }
  std::string mib(fake_port_t *p) {
    json_item_t *m = slave_proxy_get_mib(&p->sp);
    char *t = json_print_buffered(m, 512, 0);
    std::string s = t ? t : "";
    free(t);
    json_delete(m);
    return s;
  }
  std::string read_list(bool manual, read_range_t *range = nullptr, uint32_t size = 600) {
    uint8_t room[600];
    property_access_t a{};
    a.data = room;
    a.room = size;
    const int n = manual ? manual_binding_encode(&a, range) : slave_binding_encode(&a, range);
    if (n < 0) return "error";
    std::string s;
    char t[4];
    for (int i = 0; i < n; ++i) {
      snprintf(t, sizeof t, i ? " %02X" : "%02X", room[i]);
      s += t;
    }
    return s;
  }
  int write_list(bool manual, const char *value, list_op_t *op) {
    bytes v = hex(value);
    property_access_t a{};
    a.data = v.data();
    a.length = uint16_t(v.size());
    return manual ? manual_binding_set(&a, op) : slave_binding_set(&a, op);
  }
};

// ---- scan ------------------------------------------------------------------------------------

TEST_F(SlaveProxy, ScanLooksAtFiveMacsAndProbesOnePerRun) {
  fake_port_t *p = add_port("{\"enable\": true, \"auto_discovery\": true, \"discovery_nodes\": [3, 4, 12, 13, 40]}");
  p->station = 4;  // its own station is passed over
  ASSERT_EQ(slave_proxy_startup(), 0);
  // Run 1 looks at 0..4: MAC 3 is probed (4 is the port's own).
  run();
  ASSERT_EQ(g_tx.size(), 1u);
  EXPECT_EQ(g_tx[0]->mac, 3);
  EXPECT_EQ(g_tx[0]->net, 2);
  // The probe reads Protocol_Services_Supported of the wildcard device.
  EXPECT_EQ(g_tx[0]->req, hex("00 00 00 0C 0C 02 3F FF FF 19 61"));
  run();  // 4..8: nothing
  EXPECT_EQ(g_tx.size(), 1u);
  run();  // 9..12: MAC 12, then the run ends
  ASSERT_EQ(g_tx.size(), 2u);
  EXPECT_EQ(g_tx[1]->mac, 12);
  run();  // 13
  ASSERT_EQ(g_tx.size(), 3u);
  EXPECT_EQ(g_tx[2]->mac, 13);
  for (int i = 0; i < 5; ++i) run();  // 14..38
  EXPECT_EQ(g_tx.size(), 3u);
  run();  // 39, 40
  ASSERT_EQ(g_tx.size(), 4u);
  EXPECT_EQ(g_tx[3]->mac, 40);
  // The cycle ends; the next starts only scan_interval (300 s) after this one began.
  for (int i = 0; i < 50; ++i) run();
  EXPECT_EQ(g_tx.size(), 4u);
  EXPECT_FALSE(p->sp.macs[3].flags & SP_AGAIN);
  tw_advance(tw_default(), 300 * 20);
  // MAC 3's probe still waits: it is wanted again, and goes once that one ends.
  EXPECT_EQ(g_tx.size(), 4u);
  EXPECT_TRUE(p->sp.macs[3].flags & SP_AGAIN);
  reply(g_tx[0], -ETIMEDOUT);
  ASSERT_EQ(g_tx.size(), 5u);
  EXPECT_EQ(g_tx[4]->mac, 3);
  EXPECT_EQ(g_tx[4]->req, g_tx[0]->req);
}

TEST_F(SlaveProxy, PortsThatDoNotQualifyAreNotScanned) {
  struct tc {
    const char *name;
    const char *cfg;
    int station, queued;
    uint16_t net;
    bool dcc;
    size_t probes;
  } cases[] = {
      {"scanning", "{\"enable\": true, \"auto_discovery\": true}", 3, 1, 2, true, 2},
      {"disabled", "{\"auto_discovery\": true}", 3, 0, 2, true, 0},
      {"no auto discovery", "{\"enable\": true}", 3, 0, 2, true, 0},
      {"listen only", "{\"enable\": true, \"auto_discovery\": true}", 200, 0, 2, true, 0},
      {"send queue busy", "{\"enable\": true, \"auto_discovery\": true}", 3, 2, 2, true, 0},
      {"network unknown", "{\"enable\": true, \"auto_discovery\": true}", 3, 0, 0, true, 0},
      {"device communication disabled", "{\"enable\": true, \"auto_discovery\": true}", 3, 0, 2, false, 0},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.name);
    fake_port_t *p = add_port(c.cfg, c.net);
    p->station = c.station;
    p->queued = c.queued;
    g_dcc = c.dcc;
    ASSERT_EQ(slave_proxy_startup(), 0);
    run();
    run();
    EXPECT_EQ(g_tx.size(), c.probes);
    TearDown();
    SetUp();
  }
}

// ---- probe answers ----------------------------------------------------------------------------

TEST_F(SlaveProxy, ProbeAnswersBindOrRefuse) {
  struct tc {
    const char *name;
    station_t st;
    std::vector<std::string> reads;
    bool bound;
    const char *warn = nullptr;  // the only decode line of a refused answer
  } cases[] = {
      {"slave: four reads", k_slave, {"97", "107", "120", "62"}, true},
      {"executes ReadPropertyMultiple: one read and one RPM", {78, pss({12, 14})}, {"97", "rpm"}, true},
      {"answers Who-Is itself: never bound", {79, pss({12, 14, 34})}, {"97"}, false},
      {"segmentation out of range: refused", {80, pss({12}), "91 04"}, {"97", "107"}, false},
      {"vendor beyond 16 bits: refused", {81, pss({12}), "91 03", "23 01 00 00"}, {"97", "107", "120"}, false},
      {"vendor beyond 16 bits by RPM: refused", {82, pss({12, 14}), "91 03", "23 01 00 00"}, {"97", "rpm"}, false,
       "rpm ack invalid vendor id(65536)"},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.name);
    fake_port_t *p = add_port("{\"enable\": true, \"auto_discovery\": true, \"discovery_nodes\": [9]}");
    ASSERT_EQ(slave_proxy_startup(), 0);
    for (int i = 0; i < 2; ++i) run();
    CaptureStdout();
    EXPECT_EQ(answer(9, c.st), c.reads);
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(p->bound[9], c.bound);
    slave_proxy_stats_t s;
    slave_proxy_get_stats(&s);
    EXPECT_EQ(s.entries, c.bound ? 1u : 0u);
    EXPECT_EQ(s.slave_list, c.bound ? 1u : 0u);
    EXPECT_EQ(s.probes, 0u);
    if (c.warn) {
      EXPECT_NE(out.find(c.warn), std::string::npos) << out;
      EXPECT_EQ(out.find("decode vendor id failed"), std::string::npos) << out;
    }
    if (c.bound) {
      EXPECT_NE(out.find("[INFO]sp_bind: new binding device(" + std::to_string(c.st.instance) + ") on net(2) mac(9)"),
                std::string::npos)
          << out;
      EXPECT_EQ(mib(p), "{\"proxing\":[{\"mac\":9,\"segmentation_support\":3,\"max_apdu\":480,\"device_id\":" +
                            std::to_string(c.st.instance) + ",\"vendor_id\":7,\"vendor_name\":\"Siemens Schweiz AG (Formerly: Landis & Staefa Division Europe)\"}]}");
    }
    TearDown();
    SetUp();
  }
}

TEST_F(SlaveProxy, FailedProbeOfABoundSlaveRemovesItsBinding) {
  struct tc {
    const char *name;
    int status;
    const char *data;
    const char *line;
  } cases[] = {
      {"time-out", -ETIMEDOUT, "", "[INFO]_scan_fail: port(0) remove binding device(77) on mac(9)"},
      {"error", 5, "91 02 91 20", "[WARN]_evaluate: port(0) error_class(2) error_code(32) from MAC(9)"},
      {"reject", 6, "04", "[WARN]_evaluate: port(0) MAC(9) reject reason(4) "},
      {"abort", 7, "05", "[WARN]_evaluate: port(0) MAC(9) abort reason(5) "},
      {"simple ack", 2, "", "[WARN]_evaluate: port(0) unknown apdu type 2 from mac(9)"},
      {"another object", 3, "0C 00 00 00 01 19 61 3E 91 00 3F", "[WARN]_decode_rp: rp ack invalid object_typ(0)"},
      {"another property", 3, "0C 02 00 00 4D 19 55 3E 91 00 3F", "[WARN]_decode_rp: rp ack invalid property(85)"},
      {"cut short", 3, "0C 02 00 00 4D 19 61 3E 85", "[WARN]_evaluate: port(0) decode data from MAC(9) failed"},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.name);
    fake_port_t *p = nullptr;
    ASSERT_NO_FATAL_FAILURE(bound_slave(&p));
    tx_t *t = nullptr;
    ASSERT_NO_FATAL_FAILURE(reprobe(&t));
    CaptureStdout();
    reply(t, c.status, hex(c.data));
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_TRUE(t->destroyed);
    EXPECT_FALSE(p->bound[9]);
    EXPECT_EQ(read_list(false), "");
    TearDown();
    SetUp();
  }
}

TEST_F(SlaveProxy, SlaveThatMovedIsListedOnceAtItsNewMac) {
  fake_port_t *p = add_port("{\"enable\": true, \"auto_discovery\": true, \"discovery_nodes\": [9, 11, 12]}");
  ASSERT_EQ(slave_proxy_startup(), 0);
  for (int i = 0; i < 4; ++i) {
    run();
    for (uint8_t m : {9, 11, 12})
      if (pending(m)) (void)answer(m, m == 12 ? station_t{90, pss({12})} : k_slave);
  }
  // 9 and 11 answer as device 77: the second is taken as the slave having moved.
  EXPECT_FALSE(p->bound[9]);
  EXPECT_TRUE(p->bound[11]);
  EXPECT_EQ(read_list(false), "C4 02 00 00 4D 21 02 61 0B C4 02 00 00 5A 21 02 61 0C");
  slave_proxy_stats_t s;
  slave_proxy_get_stats(&s);
  EXPECT_EQ(s.entries, 2u);
}

// ---- manual bindings ---------------------------------------------------------------------------

TEST_F(SlaveProxy, ConfigurationErrors) {
  struct tc {
    const char *cfg;
    const char *line;  // none: accepted
  } cases[] = {
      {"[]", "cfg should be object"},
      {"{\"enable\": 1}", "enable should be boolean"},
      {"{\"auto_discovery\": \"yes\"}", "auto_discovery should be boolean"},
      {"{\"discovery_nodes\": 5}", "discovery_nodes should be array"},
      {"{\"discovery_nodes\": [\"1\"]}", "item in discovery_nodes should be number"},
      {"{\"discovery_nodes\": [255]}", "item(255) in discovery_nodes should be 0~254"},
      {"{\"discovery_nodes\": [-1]}", "item(-1) in discovery_nodes should be 0~254"},
      {"{\"discovery_nodes\": [4, 4]}", "item(4) in discovery_nodes duplicated"},
      {"{\"manual_binding\": \"5:7\"}", "manual binding should be array"},
      {"{\"manual_binding\": [\"5:7\", 5]}", "manual binding item(1) should be string format of mac:device_id"},
      {"{\"manual_binding\": [\"5:\"]}", "manual binding item(5:) format should be mac:device_id"},
      {"{\"manual_binding\": [\":7\"]}", "manual binding item(:7) format should be mac:device_id"},
      {"{\"manual_binding\": [\"+5:7\"]}", "manual binding item(+5:7) format should be mac:device_id"},
      {"{\"manual_binding\": [\"5:7 \"]}", "manual binding item(5:7 ) format should be mac:device_id"},
      {"{\"manual_binding\": [\"5:-7\"]}", "manual binding item(5:-7) format should be mac:device_id"},
      {"{\"manual_binding\": [\"5:7:1\"]}", "manual binding item(5:7:1) format should be mac:device_id"},
      {"{\"manual_binding\": [\"255:7\"]}", "manual binding(0) invalid mac(255)"},
      {"{\"manual_binding\": [\"1:2\", \"5:4194303\"]}", "manual binding(1) invalid instance(4194303)"},
      {"{\"manual_binding\": [\"5:7\", \"05:8\"]}", "manual binding duplicated for mac(5)"},
      {"{\"scan_interval\": \"60\"}", "scan_interval should be integer"},
      {"{\"manual_binding\": [\"5:4194302\", \"0:0\"], \"scan_interval\": 60}", nullptr},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.cfg);
    slave_proxy_port_t sp;
    json_item_t *j = json_parse(c.cfg);
    CaptureStdout();
    const int rc = slave_proxy_port_init(nullptr, &sp, j);
    const std::string out = GetCapturedStdout();
    json_delete(j);
    if (c.line) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(out, std::string("[ERROR]slave_proxy_port_init: ") + c.line + "\r\n");
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(sp.scan_interval, 120);
    }
  }
}

TEST_F(SlaveProxy, ManualBindingsAreListedProbedByInstanceAndReported) {
  fake_port_t *p = add_port("{\"enable\": true, \"manual_binding\": [\"20:1000\", \"6:77\"], \"scan_interval\": 70000}");
  EXPECT_EQ(p->sp.scan_interval, 65535);
  ASSERT_EQ(slave_proxy_startup(), 0);
  // Places in MAC order.
  EXPECT_EQ(read_list(true), "C4 02 00 00 4D 21 02 61 06 C4 02 00 03 E8 21 02 61 14");
  // By position: [3] last item, [4] one item, [5] the second.
  read_range_t rr{};
  rr.kind = rr_kind_t::position;
  rr.reference = 2;
  rr.count = 5;
  EXPECT_EQ(read_list(true, &rr), "3A 05 40 49 01 5E C4 02 00 03 E8 21 02 61 14 5F");
  rr = {};
  CaptureStdout();
  EXPECT_EQ(read_list(true, &rr, 7), "error");
  EXPECT_EQ(GetCapturedStdout(), "[WARN]binding_encode_RR: rr_ack_prepare failed(-2)\r\n");
  json_item_t *cc = slave_proxy_get_cfg_changing(&p->sp);
  char *t = json_print_buffered(cc, 256, 0);
  EXPECT_STREQ(t, "{\"enable\":true,\"auto_discovery\":false,\"manual_binding\":[\"6:77\",\"20:1000\"]}");
  free(t);
  json_delete(cc);
  for (int i = 0; i < 2; ++i) run();
  // A manually bound MAC is read by its own instance.
  tx_t *probe = pending(6);
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->req, hex("00 00 00 0C 0C 02 00 00 4D 19 61"));
  // It reports another device: refused, and not bound.
  CaptureStdout();
  EXPECT_EQ(answer(6, station_t{78, pss({12})}), std::vector<std::string>{"97"});
  EXPECT_NE(GetCapturedStdout().find("manual binding device(77) on net(2) mac(6) report new device(78)"),
            std::string::npos);
  EXPECT_FALSE(p->bound[6]);
}

// ---- list writes -------------------------------------------------------------------------------

// BACnetAddressBinding elements: device 77 / net 2 / MAC 9, device 78 / MAC 10.
constexpr const char *E77_9 = "C4 02 00 00 4D 21 02 61 09";
constexpr const char *E78_10 = "C4 02 00 00 4E 21 02 61 0A";

TEST_F(SlaveProxy, WritesOfTheBindingLists) {
  fake_port_t *p = add_port("{\"enable\": true, \"auto_discovery\": true, \"discovery_nodes\": [12]}");
  ASSERT_EQ(slave_proxy_startup(), 0);
  for (int i = 0; i < 3; ++i) run();
  tx_t *probe = pending(12);
  ASSERT_NE(probe, nullptr);
  // WriteProperty: every pending probe cancelled, the list replaced.
  const std::string both = std::string(E77_9) + " " + E78_10;
  EXPECT_EQ(write_list(false, both.c_str(), nullptr), 0);
  EXPECT_TRUE(probe->destroyed);
  EXPECT_EQ(read_list(false), both);
  // AddListElement; with one port every network number means it.
  list_op_t add{0, 0};
  datalink_cfg_changed_reset();
  EXPECT_EQ(write_list(true, "C4 02 00 00 4F 21 02 61 0B C4 02 00 00 50 21 03 61 0C", &add), 0);
  EXPECT_EQ(add.first_failed_element, 0u);
  EXPECT_EQ(read_list(true), "C4 02 00 00 4F 21 02 61 0B C4 02 00 00 50 21 02 61 0C");
  EXPECT_TRUE(datalink_cfg_changed_test(0));
  list_op_t bad{0, 0};
  EXPECT_EQ(write_list(true, "C4 02 00 00 51 21 02 61 0D C4 02 00 00 52 21 02 62 01 02", &bad), PROP_ERROR);
  EXPECT_EQ(bad.first_failed_element, 2u);
  EXPECT_EQ(read_list(true), "C4 02 00 00 4F 21 02 61 0B C4 02 00 00 50 21 02 61 0C");
  // RemoveListElement: the instance plays no part.
  list_op_t rm{1, 0};
  EXPECT_EQ(write_list(true, "C4 02 00 00 01 21 02 61 0B", &rm), 0);
  EXPECT_EQ(read_list(true), "C4 02 00 00 50 21 02 61 0C");
  EXPECT_EQ(write_list(false, E77_9, &rm), 0);
  EXPECT_EQ(read_list(false), E78_10);
  // The Null value changes nothing.
  EXPECT_EQ(write_list(true, "00", nullptr), 0);
  EXPECT_EQ(read_list(true), "C4 02 00 00 50 21 02 61 0C");
  // A probe completing for the MAC a write listed keeps its place.
  EXPECT_EQ(write_list(false, (std::string(E78_10) + " " + E77_9).c_str(), nullptr), 0);
  run();
  run();
  run();
  ASSERT_NE(pending(9), nullptr);
  (void)answer(9, k_slave);
  EXPECT_TRUE(p->bound[9]);
  EXPECT_EQ(read_list(false), std::string(E78_10) + " " + E77_9);
}

TEST_F(SlaveProxy, ListWriteDecodeErrorsNameTheFirstFailedElement) {
  add_port("{\"enable\": true}", 2);
  add_port("{\"enable\": true}", 5);
  ASSERT_EQ(slave_proxy_startup(), 0);
  struct tc {
    const char *value;
    uint32_t failed;
  } cases[] = {
      {"C4 00 00 00 4D 21 02 61 09", 1},                    // not a device
      {"C4 02 3F FF FF 21 02 61 09", 1},                    // instance 4194303
      {"C4 02 00 00 4D 22 FF FF 61 09", 1},                 // network 65535
      {"C4 02 00 00 4D 21 02 61 FF", 1},                    // MAC 255
      {"C4 02 00 00 4D 21 02 60", 1},                       // empty MAC
      {"C4 02 00 00 4D 21 05 61 09 C4 02 00 00 4D 21 07 61 09", 2},  // network 7 is no port's
      {"C4 02 00 00 4D 21 02 61", 1},                       // cut short
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.value);
    list_op_t op{0, 0};
    EXPECT_EQ(write_list(false, c.value, &op), PROP_ERROR);
    EXPECT_EQ(op.first_failed_element, c.failed);
    EXPECT_EQ(read_list(false), "");
  }
  list_op_t op{0, 0};
  EXPECT_EQ(write_list(false, "C4 02 00 00 4D 21 05 61 09", &op), 0);
  EXPECT_EQ(read_list(false), "C4 02 00 00 4D 21 05 61 09");
}

TEST_F(SlaveProxy, ListWriteOfAFullValueIsTakenWhole) {
  add_port("{\"enable\": true}", 2);
  ASSERT_EQ(slave_proxy_startup(), 0);
  // 164 elements of 9 octets fill a 1476-octet value.
  std::string value;
  for (int mac = 0; mac < 164; ++mac) {
    char t[40];
    snprintf(t, sizeof t, "%sC4 02 00 01 %02X 21 02 61 %02X", mac ? " " : "", mac, mac);
    value += t;
  }
  list_op_t op{0, 0};
  EXPECT_EQ(write_list(false, value.c_str(), &op), 0);
  EXPECT_EQ(op.first_failed_element, 0u);
  slave_proxy_stats_t s;
  slave_proxy_get_stats(&s);
  EXPECT_EQ(s.slave_list, 164u);
}

// ---- resets ------------------------------------------------------------------------------------

TEST_F(SlaveProxy, ResetBeforeStartTouchesOnlyTheRecord) {
  fake_port_t *p = add_port("{\"enable\": true, \"manual_binding\": [\"6:77\"]}");
  // The network module binds the direct networks before the proxy starts.
  slave_proxy_port_net_changed(&p->sp);
  slave_proxy_stats_t s;
  slave_proxy_get_stats(&s);
  EXPECT_EQ(s.manual_list, 0u);
  ASSERT_EQ(slave_proxy_startup(), 0);
  EXPECT_EQ(read_list(true), "C4 02 00 00 4D 21 02 61 06");
  EXPECT_EQ(slave_proxy_startup(), -1);  // already started
}

TEST_F(SlaveProxy, ResetDuringAProbeFreesItAndTheBindings) {
  fake_port_t *p = add_port("{\"enable\": true, \"auto_discovery\": true, \"discovery_nodes\": [9, 10]}");
  ASSERT_EQ(slave_proxy_startup(), 0);
  run();
  run();
  (void)answer(9, k_slave);
  run();
  ASSERT_NE(pending(10), nullptr);
  tx_t *probe = pending(10);
  remote_proxied_whois(&p->dl, 255, nullptr, 0, 4194303);  // no requester: ignored
  const bacnet_address_t who{1, 6, {127, 0, 0, 1, 0xBA, 0xC0}};
  remote_proxied_whois(&p->dl, 255, &who, 0, 4194303);
  slave_proxy_port_net_changed(&p->sp);
  EXPECT_TRUE(probe->destroyed);
  EXPECT_FALSE(p->bound[9]);
  slave_proxy_stats_t s;
  slave_proxy_get_stats(&s);
  EXPECT_EQ(s.probes, 0u);
  EXPECT_EQ(s.entries, 0u);
  EXPECT_EQ(s.queued, 0u);
  EXPECT_EQ(s.slave_list, 0u);
  // The next cycle starts at the next run.
  run();
  run();
  EXPECT_NE(pending(9), nullptr);
}

TEST_F(SlaveProxy, DisablingThePortResetsItAndEnablingScansAtOnce) {
  fake_port_t *p = nullptr;
  ASSERT_NO_FATAL_FAILURE(bound_slave(&p));
  datalink_cfg_changed_reset();
  EXPECT_EQ(slave_proxy_enable(0, false, true), 0);
  EXPECT_TRUE(datalink_cfg_changed_test(0));
  EXPECT_FALSE(p->bound[9]);
  EXPECT_EQ(mib(p), "{}");
  EXPECT_EQ(read_list(false), "");
  EXPECT_EQ(slave_proxy_enable(0, true, true), 0);
  run();
  run();
  EXPECT_NE(pending(9), nullptr);
  CaptureStdout();
  EXPECT_EQ(slave_proxy_enable(1, true, true), -1);
  EXPECT_EQ(GetCapturedStdout(), "[ERROR]slave_proxy_enable: invalid mstp id(1)\r\n");
}

TEST_F(SlaveProxy, DeviceCommunicationControlPausesTheScanAndKeepsBindings) {
  fake_port_t *p = nullptr;
  ASSERT_NO_FATAL_FAILURE(bound_slave(&p));
  tx_t *probe = nullptr;
  ASSERT_NO_FATAL_FAILURE(reprobe(&probe));
  // Under DCC the re-send is refused and the transaction fails: the slave stays bound.
  g_dcc = false;
  reply(probe, -EBUSY);
  EXPECT_TRUE(p->bound[9]);
  EXPECT_EQ(read_list(false), "C4 02 00 00 4D 21 02 61 09");
  // No probe goes out while it lasts, however long.
  const size_t before = g_tx.size();
  tw_advance(tw_default(), 600 * 20);
  EXPECT_EQ(g_tx.size(), before);
  // Proxied I-Ams still go out: they answer for the slaves.
  const bacnet_address_t who{1, 6, {127, 0, 0, 1, 0xBA, 0xC0}};
  remote_proxied_whois(&p->dl, 255, &who, 0, 4194303);
  run();
  EXPECT_EQ(g_sent.size(), 1u);
  // Enabled again, the scan goes on from where it stood: MAC 9 comes in the next cycle.
  g_dcc = true;
  for (int i = 0; i < 60 && g_tx.size() == before; ++i) run();
  EXPECT_GT(g_tx.size(), before);
}

// ---- Who-Is -------------------------------------------------------------------------------------

TEST_F(SlaveProxy, WhoIsIsAnsweredForEachBoundSlaveFromItsMac) {
  fake_port_t *p = add_port("{\"enable\": true, \"auto_discovery\": true, \"discovery_nodes\": [7, 8, 9]}");
  ASSERT_EQ(slave_proxy_startup(), 0);
  for (int i = 0; i < 4; ++i) {
    run();
    for (uint8_t m : {7, 8, 9})
      if (pending(m)) (void)answer(m, station_t{70u + m, pss({12})});
  }
  ASSERT_TRUE(p->bound[7] && p->bound[8] && p->bound[9]);
  const bacnet_address_t who{1, 6, {127, 0, 0, 1, 0xBA, 0xC0}};
  // A range picks the slaves in it; a Who-Is to one MAC only that slave.
  remote_proxied_whois(&p->dl, 255, &who, 78, 79);
  remote_proxied_whois(&p->dl, 7, &who, 0, 4194303);
  remote_proxied_whois(&p->dl, 8, &who, 0, 10);
  CaptureStdout();
  remote_proxied_whois(&p->dl, 255, &who, 80, 79);
  EXPECT_EQ(GetCapturedStdout(), "[WARN]remote_proxied_whois: lowlimit > highlimit\r\n");
  slave_proxy_stats_t s;
  slave_proxy_get_stats(&s);
  EXPECT_EQ(s.queued, 3u);
  run();
  ASSERT_EQ(g_sent.size(), 2u);
  run();
  ASSERT_EQ(g_sent.size(), 3u);
  std::vector<int> macs;
  for (const sent_t &m : g_sent) {
    macs.push_back(m.mac);
    EXPECT_EQ(m.dst.net, 1);
    EXPECT_EQ(memcmp(m.dst.mac, who.mac, 6), 0);
    // I-Am of the slave's own device, max APDU, segmentation and vendor.
    char want[80];
    snprintf(want, sizeof want, "10 00 C4 %s 22 01 E0 91 03 21 07", oid(70u + m.mac).c_str());
    EXPECT_EQ(m.apdu, hex(want));
  }
  std::sort(macs.begin(), macs.end());
  EXPECT_EQ(macs, (std::vector<int>{7, 8, 9}));

  // Nine requesters before a run: the oldest is dropped.
  CaptureStdout();
  for (uint8_t i = 0; i < 9; ++i) {
    const bacnet_address_t r{1, 1, {i}};
    remote_proxied_whois(&p->dl, 7, &r, 0, 4194303);
  }
  EXPECT_EQ(GetCapturedStdout(), "[WARN]_queue_slave: port(0), mac(7) iam query overflow\r\n");
  g_sent.clear();
  for (int i = 0; i < 4; ++i) run();
  ASSERT_EQ(g_sent.size(), 8u);
  EXPECT_EQ(g_sent[0].dst.mac[0], 1);
  EXPECT_EQ(g_sent[7].dst.mac[0], 8);

  // Asked by the router's own station on the line: learned, nothing sent.
  const bacnet_address_t self{2, 1, {3}};
  g_sent.clear();
  remote_proxied_whois(&p->dl, 9, &self, 0, 4194303);
  run();
  EXPECT_TRUE(g_sent.empty());
  ASSERT_EQ(g_learned.size(), 1u);
  EXPECT_EQ(g_learned[0].instance, 79u);
  EXPECT_EQ(g_learned[0].max_apdu, 480u);
  EXPECT_EQ(g_learned[0].addr.net, 2);
  EXPECT_EQ(g_learned[0].addr.mac[0], 9);
}

TEST_F(SlaveProxy, StartUpCountsThePorts) {
  CaptureStdout();
  EXPECT_EQ(slave_proxy_startup(), 0);
  EXPECT_EQ(GetCapturedStdout(), "[INFO]slave_proxy_startup: no mstp port present, slave proxy not working\r\n");
  for (int i = 0; i < 9; ++i) add_port("{}", uint16_t(10 + i));
  CaptureStdout();
  EXPECT_EQ(slave_proxy_startup(), -ENOMEM);
  EXPECT_EQ(GetCapturedStdout(), "[ERROR]slave_proxy_startup: too many mstp ports(9)\r\n");
  EXPECT_EQ(slave_proxy_port_count(), 0u);
}

}  // namespace
