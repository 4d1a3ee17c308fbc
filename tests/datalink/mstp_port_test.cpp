// MS/TP port against the adapter simulator: configuration as the parameter
// blocks the adapter receives, frames as the adapter checks them, reception,
// line statistics and the restart after a broken report stream. The fast and
// default loops are driven on the test thread.
#include "datalink/mstp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/slave_proxy.h"
#include "datalink/mstp_internal.h"
#include "platform/el.h"
#include "platform/json.h"
#include "platform/resource.h"
#include "usbsim/usbsim_process.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

struct received_t {
  uint8_t src;
  uint8_t flags;
  std::vector<uint8_t> npdu;
};
std::vector<received_t> g_received;

int receive(dl_packet_t *pkt) noexcept {
  g_received.push_back({pkt->src.mac[0], pkt->flags, {pkt->buf.data, pkt->buf.data + pkt->buf.length}});
  return 0;
}


// The "data" member of a simulator log line.
std::string data_of(const std::string &line) {
  const size_t at = line.find("\"data\":\"");
  if (at == std::string::npos) return "";
  return line.substr(at + 8, line.find('"', at + 8) - at - 8);
}

// Standard output captured for a scope; an assertion that leaves early still ends it.
struct captured_t {
  captured_t() { CaptureStdout(); }
  ~captured_t() {
    // What a failed assertion printed meanwhile is in the capture.
    if (!done && ::testing::Test::HasFailure()) fprintf(stderr, "%s", text().c_str());
    (void)text();
  }
  const std::string &text() {
    if (!done) {
      out = GetCapturedStdout();
      done = true;
    }
    return out;
  }
  std::string out;
  bool done = false;
};

class MstpPort : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(el_init(el_fast()), 0);
    ASSERT_EQ(el_init(el_default()), 0);
    slave_proxy_init();
    json_item_t *res = json_parse("{\"RS485-1\": {\"type\": \"USB\", \"ifname\": \"0:0\"}}");
    ASSERT_NE(platform_getset_resource(res), nullptr);
    g_received.clear();
  }
  void TearDown() override {
    if (port) port->ops.destroy(port);
    port = nullptr;
    sim.stop();
    platform_resource_exit();
    el_exit(el_default());
    el_exit(el_fast());
  }

  void start_sim(const std::string &line_opts, const std::vector<std::string> &adapter_opts = {}) {
    std::string dev = "adapter A1 engine=mstp line=L";
    for (const std::string &o : adapter_opts) dev += " " + o;
    ASSERT_NO_FATAL_FAILURE(sim.start({dev}, {"--line", "L " + line_opts}));
  }

  datalink_t *create(const std::string &cfg, const char *saved = nullptr) {
    json_item_t *obj = json_parse(cfg.c_str());
    json_item_t *sv = saved ? json_parse(saved) : nullptr;
    datalink_t *p = mstp_port_create(obj, sv);
    if (p != nullptr) {
      dl_set_type(p, dl_type_t::mstp);
      dl_set_receiver(p, receive, nullptr);
    }
    json_delete(obj);
    json_delete(sv);
    return p;
  }

  // Runs both loops until pred holds or `rounds` x 10 ms have passed.
  bool pump(const std::function<bool()> &pred, int rounds = 1000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(rounds * 10);
    while (!pred() && std::chrono::steady_clock::now() < end) {
      (void)el_run_once(el_fast(), 10);
      (void)el_run_once(el_default(), 0);
    }
    return pred();
  }
  void run_for(int ms) {
    (void)pump([] { return false; }, ms / 10);
  }

  std::vector<std::string> params(uint16_t id) {
    std::vector<std::string> out;
    for (const std::string &l : sim.events("control"))
      if (l.find("\"req\":128") != std::string::npos &&
          l.find("\"value\":" + std::to_string(id) + ",") != std::string::npos)
        out.push_back(data_of(l));
    return out;
  }

  // Starts the port and waits until the adapter has been enabled.
  void start_port() {
    ASSERT_EQ(port->ops.startup(port), 0);
    ASSERT_TRUE(pump([&] { return !sim.events("mstp_join").empty(); }));
  }

  json_item_t *mib() { return port->ops.get_mib(port); }
  double mib_num(const char *key) {
    json_item_t *m = mib();
    json_item_t *v = json_get_object_item(m, key);
    const double d = v ? v->number : -1;
    json_delete(m);
    return d;
  }

  UsbsimProcess sim;
  datalink_t *port = nullptr;
};

// ---- configuration -------------------------------------------------------------------

TEST_F(MstpPort, ConfigurationReachesTheAdapterAsParameterBlocks) {
  ASSERT_NO_FATAL_FAILURE(start_sim("baud=38400"));
  const std::string base = "\"resource_name\": \"RS485-1\", \"baudrate\": 38400, ";
  struct tc {
    std::string cfg;
    const char *saved;
    const char *p0;  // parameter 0 in hex, none: creation fails
    const char *p1;  // parameter 1 prefix, none: not checked
    const char *log; // a line the creation prints, none: not checked
  };
  // baud, station, max_master, max_info_frames, auto baud, polarity,
  // usage, reply, fast_reply_mst, fast_reply_slv, fast_poll, fair, 0.
  const tc cases[] = {
      {"\"this_station\": 3", nullptr, "02037f010000a00f38c7000000000000" "0000", nullptr, "no_cfg_warning"},
      {"\"this_station\": 3, \"baudrate\": 115200", nullptr, "05037f010000a00f38c7000000000000" "0000", nullptr, nullptr},
      {"\"this_station\": 3, \"usage_timeout\": 50", nullptr, "02037f010000581b38c7000000000000" "0000", nullptr,
       "[WARN]mstp_port_create: too large usage_timeout(50.000000), use 35\r\n"},
      {"\"this_station\": 3, \"usage_timeout\": 20.5", nullptr, "02037f010000041038c7000000000000" "0000", nullptr, nullptr},
      {"\"this_station\": 200, \"max_master\": 10", nullptr, "02c80a010000a00f38c7000000000000" "0000", nullptr,
       "[WARN]mstp_port_create: run in sniffer mode, all send/recv npdu will be discarded\r\n"},
      {"\"this_station\": -1", nullptr, "02ff7f010000a00f38c7000000000000" "0000", nullptr, nullptr},
      {"\"this_station\": 3, \"max_info_frames\": 0, \"auto_baudrate\": -2, \"inv_polarity\": -1", nullptr,
       "02037f01ffffa00f38c7000000000000" "0000", nullptr,
       "[WARN]mstp_port_create: too small max_info_frames(0), use 1\r\n"},
      // Read as integers: a fraction of one is 0, off and normal.
      {"\"this_station\": 3, \"auto_baudrate\": 0.5, \"inv_polarity\": -0.5", nullptr,
       "02037f010000a00f38c7000000000000" "0000", nullptr, nullptr},
      {"\"this_station\": 3, \"max_info_frames\": 300, \"inv_polarity\": 2, \"fair_frames\": true", nullptr,
       "02037fff0001a00f38c7000000000000" "0100", nullptr, nullptr},
      {"\"this_station\": 3, \"fast_reply_mst\": 300, \"fast_reply_slv\": -5, \"fast_poll\": 1.5", nullptr,
       "02037f010000a00f38c738c700002c01" "0000", nullptr,
       "[WARN]mstp_port_create, too large fast_reply_mst(300.000000), use 255.000000\r\n"},
      {"\"this_station\": 3, \"fast_nodes\": [0, 9]", nullptr, "02037f010000a00f38c7000000000000" "0000", "01020000",
       nullptr},
      {"\"this_station\": 3, \"max_master\": 20, \"proxy\": {\"enable\": false, \"auto_discovery\": true}",
       "{\"max_master\": 64, \"proxy\": {\"enable\": true}}", "0203400100" "00a00f38c7000000000000" "0000", nullptr,
       nullptr},
      {"\"this_station\": 3, \"color\": 1", nullptr, "02037f010000a00f38c7000000000000" "0000", nullptr,
       "[WARN]mstp_port_create: unknown cfg item: color\r\n"},
      {"\"this_station\": 3, \"baudrate\": 4800", nullptr, nullptr, nullptr,
       "[ERROR]mstp_port_create: unsupported baudrate: 4800\r\n"},
      {"\"this_station\": 20, \"max_master\": 10", nullptr, nullptr, nullptr,
       "[ERROR]mstp_port_create: max_master(10) should >= this_station(20)\r\n"},
      {"\"this_station\": 3, \"fast_nodes\": [255]", nullptr, nullptr, nullptr,
       "[ERROR]mstp_port_create: number in fast_nodes should be 0~254\r\n"},
      {"\"this_station\": 3, \"extended_frame\": 1", nullptr, nullptr, nullptr,
       "[ERROR]mstp_port_create: invalid extended_frame\r\n"},
      {"\"this_station\": 3, \"max_master\": \"x\"", nullptr, nullptr, nullptr,
       "[ERROR]mstp_port_create: max_master item should be number\r\n"},
      {"\"max_master\": 3", nullptr, nullptr, nullptr, "[ERROR]mstp_port_create: get this_station item failed\r\n"},
  };
  size_t seen = 0;
  for (const tc &c : cases) {
    SCOPED_TRACE(c.cfg);
    CaptureStdout();
    port = create("{" + base + c.cfg + "}", c.saved);
    const std::string out = GetCapturedStdout();
    if (c.log && std::string(c.log) != "no_cfg_warning") EXPECT_NE(out.find(c.log), std::string::npos) << out;
    if (c.log && std::string(c.log) == "no_cfg_warning") EXPECT_EQ(out.find("[WARN]"), std::string::npos) << out;
    if (c.p0 == nullptr) {
      EXPECT_EQ(port, nullptr);
      continue;
    }
    ASSERT_NE(port, nullptr);
    ASSERT_EQ(port->ops.startup(port), 0);
    ASSERT_TRUE(pump([&] { return params(1).size() > seen; }));
    ASSERT_EQ(params(0).size(), seen + 1);
    EXPECT_EQ(params(0)[seen], c.p0);
    if (c.p1) EXPECT_EQ(params(1)[seen].substr(0, 8), c.p1);
    ++seen;
    port->ops.destroy(port);
    port = nullptr;
  }
}

TEST_F(MstpPort, SettingsAndAccessors) {
  ASSERT_NO_FATAL_FAILURE(start_sim("baud=38400"));
  port = create("{\"resource_name\": \"RS485-1\", \"baudrate\": 38400, \"this_station\": 200, \"extended_frame\": true}");
  ASSERT_NE(port, nullptr);
  uint8_t mac[8];
  EXPECT_EQ(port->ops.get_local_mac(port, mac), 1);
  EXPECT_EQ(mac[0], 72);
  EXPECT_EQ(dl_get_startup_delay(port), 0);
  EXPECT_EQ(port->max_npdu, 1497);
  EXPECT_EQ(dl_get_max_apdu_class(port), 2);
  datalink_cfg_changed_reset();
  // A listen-only station compares with its low 7 bits: 200 stands for 72.
  EXPECT_EQ(mstp_set_max_master(port, 71), -EINVAL);
  EXPECT_EQ(mstp_set_max_master(port, 127), 0);
  EXPECT_FALSE(datalink_cfg_changed_test(port->port_id));
  EXPECT_EQ(mstp_set_max_master(port, 0), -EINVAL);
  EXPECT_EQ(mstp_set_max_master(port, 128), -EINVAL);
  EXPECT_EQ(mstp_set_max_master(port, 100), 0);
  EXPECT_TRUE(datalink_cfg_changed_test(port->port_id));
  EXPECT_EQ(mstp_get_max_master(port), 100);
  EXPECT_EQ(mstp_set_max_info_frames(port, 256), -EINVAL);
  EXPECT_EQ(mstp_set_max_info_frames(port, 4), 0);
  json_item_t *cc = port->ops.get_cfg_changing(port);
  char *text = json_print_buffered(cc, 256, 0);
  EXPECT_STREQ(text, "{\"proxy\":{\"enable\":false,\"auto_discovery\":false,\"manual_binding\":[]},"
                     "\"max_master\":100,\"max_info_frames\":4}");
  free(text);
  json_delete(cc);
  EXPECT_EQ(mstp_next_port(nullptr), port);
  EXPECT_EQ(mstp_next_port(port), nullptr);
}

}  // namespace

namespace {

// ---- the line -------------------------------------------------------------------------

std::vector<uint8_t> npdu_of(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  v[0] = 1;
  v[1] = 0;
  for (size_t i = 2; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i);
  return v;
}

struct npdu_buf_t {
  buf_space_t<1500> s;
  explicit npdu_buf_t(const std::vector<uint8_t> &v) {
    (void)buf_init(&s.buf, 1500);
    memcpy(s.buf.data, v.data(), v.size());
    s.buf.length = static_cast<uint32_t>(v.size());
  }
};

class MstpLine : public MstpPort {
 protected:
  void open(const std::string &line, const std::string &extra = "") {
    ASSERT_NO_FATAL_FAILURE(start_sim(line));
    port = create("{\"resource_name\": \"RS485-1\", \"baudrate\": 38400, \"this_station\": 3, \"max_master\": 15" +
                  extra + "}");
    ASSERT_NE(port, nullptr);
    ASSERT_NO_FATAL_FAILURE(start_port());
  }
  int send(const std::vector<uint8_t> &npdu, int dst, bool reply = false, uint8_t prio = 0) {
    npdu_buf_t b(npdu);
    dl_mac_t mac{};
    if (dst >= 0) {
      mac.len = 1;
      mac.addr[0] = static_cast<uint8_t>(dst);
    }
    return port->ops.send_pdu(port, &mac, &b.s.buf, prio, reply ? 1 : 0);
  }
  std::vector<std::string> frames_in() { return sim.events("mstp_frame_in"); }
};

TEST_F(MstpLine, FramesReachTheAdapterWithTheirTypesAndChecks) {
  ASSERT_NO_FATAL_FAILURE(open("baud=38400 max_master=15 station=5:device", ", \"extended_frame\": true"));
  {
    dl_lock_guard g(port);
    ASSERT_EQ(datalink_capture_setup(port, 1, 65536), 0);
  }
  struct tc {
    size_t len;
    int dst;
    bool reply;
    const char *want;
  } cases[] = {
      {501, 5, false, "\"type\":6,\"dst\":5,\"src\":3,\"reply\":0,\"len\":501"},
      {502, 5, false, "\"type\":33,\"dst\":5,\"src\":3,\"reply\":0"},
      {1497, -1, true, "\"type\":32,\"dst\":255,\"src\":3,\"reply\":0"},
      {40, 5, true, "\"type\":5,\"dst\":5,\"src\":3,\"reply\":1,\"len\":40"},
      {40, -1, true, "\"type\":5,\"dst\":255,\"src\":3,\"reply\":0,\"len\":40"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(send(npdu_of(cases[i].len, static_cast<uint8_t>(i)), cases[i].dst, cases[i].reply), 0);
    ASSERT_TRUE(pump([&] { return frames_in().size() > i; }));
    EXPECT_NE(frames_in()[i].find(cases[i].want), std::string::npos) << frames_in()[i];
  }
  EXPECT_TRUE(sim.events("mstp_bad_out").empty());
  // The capture holds our extended frames as plain ones with the NPDU.
  ASSERT_TRUE(pump([&] { return sim.events("mstp_sent").size() == std::size(cases); }, 1000));
  run_for(100);
  std::vector<size_t> ours;
  {
    dl_lock_guard g(port);
    capture_ring_t *r = &port->capture;
    for (uint32_t at = r->oldest_pos; at != r->write_pos;) {
      uint32_t len = 0;
      const uint32_t head = capture_decode_record(r, at, nullptr, nullptr, &len, nullptr);
      uint8_t out[CAPTURE_PACKET_MAX];
      const uint32_t n = mstp_decode_capture(r, out, head, len);
      if (n > 10 && out[4] == 3 && (out[2] == 5 || out[2] == 6)) {
        const size_t data = n - 10;
        EXPECT_EQ(mstp_data_crc({out + 8, data}), out[n - 2] | out[n - 1] << 8);
        EXPECT_EQ(size_t(out[5] << 8 | out[6]), data);
        ours.push_back(data);
      }
      at = head + len;
    }
  }
  EXPECT_EQ(ours, (std::vector<size_t>{501, 502, 1497, 40, 40}));
  EXPECT_EQ(send(npdu_of(2, 0), 5), -EMSGSIZE);
  EXPECT_EQ(send(npdu_of(1498, 0), 5), -EMSGSIZE);
}

TEST_F(MstpLine, ReceivesAnswersAndFollowsTheToken) {
  ASSERT_NO_FATAL_FAILURE(open("baud=38400 max_master=15 station=5:device station=7:master"));
  // A Who-Is to broadcast: the device answers with an I-Am to us.
  ASSERT_EQ(send({0x01, 0x00, 0x10, 0x08}, -1), 0);
  ASSERT_TRUE(pump([&] { return !g_received.empty(); }, 800));
  EXPECT_EQ(g_received[0].src, 5);
  EXPECT_EQ(g_received[0].flags & DL_PACKET_BROADCAST, 0);
  ASSERT_GE(g_received[0].npdu.size(), 4u);
  EXPECT_EQ(g_received[0].npdu[2], 0x10);
  EXPECT_EQ(g_received[0].npdu[3], 0x00);
  run_for(1500);
  json_item_t *m = mib();
  char *text = json_print_buffered(m, 512, 0);
  SCOPED_TRACE(text);
  json_item_t *exist = json_get_object_item(m, "exist_nodes");
  ASSERT_NE(exist, nullptr);
  EXPECT_EQ(json_get_array_item(exist, 0)->number, (1 << 3) | (1 << 5) | (1 << 7));
  EXPECT_GT(json_get_object_item(m, "tokenPassRate")->number, 0);
  EXPECT_EQ(json_get_object_item(m, "max_station")->number, 7);
  EXPECT_EQ(json_get_object_item(m, "failed")->type, json_type_t::False);
  free(text);
  json_delete(m);
}

}  // namespace

namespace {

// A broken report stream fails the port, says so, and the port starts afresh.
TEST_F(MstpLine, BadReportBufferRestartsThePort) {
  ASSERT_NO_FATAL_FAILURE(open("baud=38400 max_master=15 station=5:device"));
  ASSERT_TRUE(pump([&] { return mib_num("max_station") == 5; }, 800));
  captured_t cap;
  EXPECT_EQ(sim.command("send A1 0 010203"), "ok");
  ASSERT_TRUE(pump([&] { return sim.events("mstp_join").size() == 2; }, 1500));
  const std::string out = cap.text();
  EXPECT_NE(out.find("[ERROR]mstp_read_cb: port(0) rx wrong size: 3\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[ERROR]_restart: port(0) failed, restart it\r\n"), std::string::npos) << out;
  EXPECT_EQ(params(0).size(), 2u);
  // The restarted port follows the line again.
  ASSERT_TRUE(pump([&] { return mib_num("max_station") == 5; }, 800));
  json_item_t *m = mib();
  EXPECT_EQ(json_get_object_item(m, "failed")->type, json_type_t::False);
  EXPECT_EQ(json_get_object_item(m, "restarts")->number, 1);
  json_delete(m);
}

}  // namespace

namespace {

// Each fault script of the adapter, and what the port makes of it.
TEST_F(MstpPort, ReportStreamFaults) {
  struct tc {
    const char *fault;
    const char *line;  // printed by the port
    bool restarts;
    const char *counter;
  } cases[] = {
      {"odd_buffer", "[ERROR]mstp_read_cb: port(0) rx wrong size: 3\r\n", true, nullptr},
      {"big_buffer", "[ERROR]mstp_read_cb: port(0) rx wrong size: 1040\r\n", true, nullptr},
      {"unknown_serial", "[ERROR]mstp_read_cb: port(0) frame sn(200) not found for discard\r\n", true, nullptr},
      {"unknown_local", "[ERROR]mstp_read_cb: port(0) unknown local send type(7), para(9)\r\n", true, nullptr},
      {"src255", "[ERROR]mstp_read_cb: src mac should not be broadcast address\r\n", true, nullptr},
      {"stall_mid_frame", "[WARN]mstp_read_cb: port(0) low level stall(5)\r\n", false, nullptr},
      {"short_extended", nullptr, false, "decode_err"},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.fault);
    ASSERT_NO_FATAL_FAILURE(start_sim("baud=38400 max_master=15 station=5:master",
                                      {std::string("mstp_fault=") + c.fault}));
    port = create("{\"resource_name\": \"RS485-1\", \"baudrate\": 38400, \"this_station\": 3, \"max_master\": 15}");
    ASSERT_NE(port, nullptr);
    captured_t cap;
    ASSERT_EQ(port->ops.startup(port), 0);
    ASSERT_TRUE(pump([&] { return !sim.events("mstp_fault").empty(); }, 1500));
    if (c.restarts) {
      ASSERT_TRUE(pump([&] { return sim.events("mstp_join").size() == 2; }, 1500));
      EXPECT_EQ(mib_num("restarts"), 1);
    } else {
      run_for(300);
      EXPECT_EQ(mib_num("restarts"), 0);
    }
    if (c.counter) EXPECT_EQ(mib_num(c.counter), 1);
    const std::string out = cap.text();
    if (c.line) EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_TRUE(g_received.empty());
    port->ops.destroy(port);
    port = nullptr;
    sim.stop();
  }
}

}  // namespace

namespace {

size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Without the token nothing leaves the adapter: frames in it are withdrawn
// by deletes when their life ends, those still queued are dropped.
TEST_F(MstpLine, ExpiredFramesAreDeletedOrDropped) {
  ASSERT_NO_FATAL_FAILURE(start_sim("baud=38400 max_master=15 station=5:master", {"mstp_fault=withhold_token"}));
  port = create("{\"resource_name\": \"RS485-1\", \"baudrate\": 38400, \"this_station\": 3, \"max_master\": 15, "
                "\"packet_life\": 3000}");
  ASSERT_NE(port, nullptr);
  ASSERT_NO_FATAL_FAILURE(start_port());
  run_for(200);
  captured_t cap;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(send(npdu_of(100, static_cast<uint8_t>(i)), 5), 0);
  // As many as the adapter's window takes (354 octets at 38400 baud) go to it.
  ASSERT_TRUE(pump([&] { return frames_in().size() >= 3; }));
  run_for(100);
  const size_t n = frames_in().size();
  EXPECT_EQ(n, 354u / 114 + 1);
  EXPECT_EQ(mstp_get_queued_packet(port), 5);
  ASSERT_TRUE(pump([&] { return mstp_get_queued_packet(port) == 0; }, 600));
  const std::string out = cap.text();
  EXPECT_EQ(count_of(out, "len(100) because wait may timeout"), 5 - n) << out;
  EXPECT_EQ(count_of(out, "len(100) because timeout"), n) << out;
  const auto deletes = sim.events("mstp_delete");
  ASSERT_EQ(deletes.size(), n);
  for (const std::string &d : deletes) EXPECT_NE(d.find("\"held\":true"), std::string::npos) << d;
  EXPECT_TRUE(sim.events("mstp_sent").empty());
  // Serial numbers came back: the port still sends.
  EXPECT_EQ(send(npdu_of(20, 9), 5), 0);
  ASSERT_TRUE(pump([&] { return frames_in().size() == n + 1; }));
}

TEST_F(MstpLine, QueueBudgetDropsTheOldestFirst) {
  ASSERT_NO_FATAL_FAILURE(start_sim("baud=38400 max_master=15 station=5:master", {"mstp_fault=withhold_token"}));
  port = create("{\"resource_name\": \"RS485-1\", \"baudrate\": 38400, \"this_station\": 3, \"max_master\": 15}");
  ASSERT_NE(port, nullptr);
  ASSERT_NO_FATAL_FAILURE(start_port());
  run_for(200);
  captured_t cap;
  // 69000 octets at 38400 baud: frames count their message and 17 octets.
  for (int i = 0; i < 150; ++i) ASSERT_EQ(send(npdu_of(480, static_cast<uint8_t>(i)), 5, false, i % 4), 0);
  const std::string out = cap.text();
  const int queued = mstp_get_queued_packet(port);
  EXPECT_LE(queued * (16 + 494), 69000);
  EXPECT_GE(queued, 69000 / (16 + 494) - 1);
  // Frames already in the adapter leave the queue silently; the others are dropped with a warning.
  const size_t dropped = 150u - static_cast<size_t>(queued);
  EXPECT_LE(count_of(out, "because buffer overflow"), dropped) << out;
  // A frame handed to the adapter may still be on its way there.
  EXPECT_TRUE(pump([&] { return count_of(out, "because buffer overflow") + frames_in().size() >= dropped; })) << out;
}

// Frames the adapter gives back unsent go out again first, in their order.
TEST_F(MstpLine, ReturnedFramesAreSentAgainFirst) {
  ASSERT_NO_FATAL_FAILURE(start_sim("baud=38400 max_master=15 station=5:master", {"mstp_fault=return_unsent"}));
  port = create("{\"resource_name\": \"RS485-1\", \"baudrate\": 38400, \"this_station\": 3, \"max_master\": 15}");
  ASSERT_NE(port, nullptr);
  ASSERT_NO_FATAL_FAILURE(start_port());
  // Three go to the adapter at once (its window), three wait; the adapter
  // gives the first three back unsent.
  for (size_t n = 150; n < 156; ++n) ASSERT_EQ(send(npdu_of(n, 0), 5), 0);
  ASSERT_TRUE(pump([&] { return sim.events("mstp_sent").size() == 6; }, 800));
  std::vector<std::string> lens;
  for (const std::string &l : sim.events("mstp_sent")) {
    const size_t at = l.find("\"len\":") + 6;
    lens.push_back(l.substr(at, l.find_first_of(",}", at) - at));
  }
  EXPECT_EQ(lens, (std::vector<std::string>{"150", "151", "152", "153", "154", "155"}));
  EXPECT_EQ(frames_in().size(), 9u);  // three of them twice
  EXPECT_TRUE(pump([&] { return mstp_get_queued_packet(port) == 0; }));
  json_item_t *m = mib();
  EXPECT_EQ(json_get_object_item(m, "failed")->type, json_type_t::False);
  json_delete(m);
}

TEST_F(MstpLine, ListenOnlyStationSendsAndDeliversNothing) {
  ASSERT_NO_FATAL_FAILURE(start_sim("baud=38400 max_master=15 station=5:device station=7:master"));
  port = create("{\"resource_name\": \"RS485-1\", \"baudrate\": 38400, \"this_station\": 131, \"max_master\": 15}");
  ASSERT_NE(port, nullptr);
  ASSERT_NO_FATAL_FAILURE(start_port());
  EXPECT_EQ(send({0x01, 0x00, 0x10, 0x08}, -1), 0);
  ASSERT_TRUE(pump([&] { return mib_num("max_station") == 7; }, 800));
  EXPECT_TRUE(frames_in().empty());
  EXPECT_TRUE(g_received.empty());
  EXPECT_EQ(mib_num("tx_all"), 1);
}

}  // namespace

namespace {

// The adapter sends frames that the port asked it to delete: each such send
// confirms its delete entry, so later frames are withdrawn again.
TEST_F(MstpLine, DeletesOfFramesAlreadySentAreConfirmedBySends) {
  ASSERT_NO_FATAL_FAILURE(start_sim("baud=38400 max_master=15 station=5:master",
                                    {"mstp_fault=late_token", "mstp_fault=ignore_delete"}));
  port = create("{\"resource_name\": \"RS485-1\", \"baudrate\": 38400, \"this_station\": 3, \"max_master\": 15, "
                "\"packet_life\": 3000}");
  ASSERT_NE(port, nullptr);
  ASSERT_NO_FATAL_FAILURE(start_port());
  captured_t cap;
  for (int i = 0; i < 2; ++i) ASSERT_EQ(send(npdu_of(100, static_cast<uint8_t>(i)), 5), 0);
  ASSERT_TRUE(pump([&] { return sim.events("mstp_delete").size() == 2; }, 600));
  ASSERT_TRUE(pump([&] { return sim.events("mstp_sent").size() == 2; }, 600));
  run_for(200);
  EXPECT_EQ(mstp_of(port)->deletes_pending, 0);
  EXPECT_EQ(mstp_get_queued_packet(port), 0);
  // With no delete left unconfirmed the port goes on sending.
  EXPECT_EQ(send(npdu_of(20, 7), 5), 0);
  ASSERT_TRUE(pump([&] { return sim.events("mstp_sent").size() == 3; }));
  EXPECT_EQ(mstp_of(port)->failed, false);
  (void)cap.text();
}

// Stopping the port while a long frame is still being written keeps its
// octets until the transfers are gone (the sanitizer watches).
TEST_F(MstpLine, StopWhileAFrameIsWrittenInParts) {
  ASSERT_NO_FATAL_FAILURE(open("baud=38400 max_master=15 station=5:master", ", \"extended_frame\": true"));
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(send(npdu_of(1497, static_cast<uint8_t>(round)), 5), 0);
    ASSERT_EQ(send(npdu_of(1200, static_cast<uint8_t>(round)), 5), 0);
    (void)el_run_once(el_fast(), 0);
    port->ops.stop(port);
    ASSERT_EQ(port->ops.startup(port), 0);
    ASSERT_TRUE(pump([&] { return sim.events("mstp_join").size() == static_cast<size_t>(round + 2); }));
  }
  ASSERT_EQ(send(npdu_of(600, 1), 5), 0);
  ASSERT_TRUE(pump([&] { return !sim.events("mstp_sent").empty(); }, 800));
}

}  // namespace

namespace {

uint64_t num_after(const std::string &line, const std::string &key) {
  const size_t at = line.find("\"" + key + "\":");
  return at == std::string::npos ? 0 : std::stoull(line.substr(at + key.size() + 3));
}

// Three token passers: the stations seen and the rotation rate the line has.
// With no address free up to max_master nobody waits for a poll to time
// out, so every rotation takes the line the same time.
TEST_F(MstpLine, TokenStatisticsFollowTheRing) {
  ASSERT_NO_FATAL_FAILURE(start_sim("baud=38400 max_master=2 station=1:master station=2:master station=9:silent"));
  port = create("{\"resource_name\": \"RS485-1\", \"baudrate\": 38400, \"this_station\": 0, \"max_master\": 2}");
  ASSERT_NE(port, nullptr);
  ASSERT_NO_FATAL_FAILURE(start_port());
  run_for(4000);
  // A simulator that could not keep real time skipped ahead, which the
  // windows see as a silent line: measure again once they hold none of it.
  for (int i = 0; i < 3 && !sim.events("mstp_behind").empty(); ++i) {
    const size_t behind = sim.events("mstp_behind").size();
    run_for(1500);
    if (sim.events("mstp_behind").size() == behind) break;
  }
  json_item_t *m = mib();
  // The line's rate over its last second of rotations.
  const std::vector<std::string> rot = sim.events("mstp_rotation");
  ASSERT_GE(rot.size(), 100u);
  const uint64_t end = num_after(rot.back(), "ticks");
  size_t n = 0;
  uint64_t begin = end;
  for (const std::string &l : rot)
    if (num_after(l, "ticks") + 200000 > end) {
      if (n++ == 0) begin = num_after(l, "ticks");
    }
  const double line_rate = double(n - 1) * 12000000 / double(end - begin);
  for (const char *key : {"exist_nodes", "ever_nodes"}) {
    json_item_t *bits = json_get_object_item(m, key);
    ASSERT_NE(bits, nullptr) << key;
    const double want[4] = {7, 0, 0, 0};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(json_get_array_item(bits, i)->number, want[i]) << key << i;
  }
  const double rate = json_get_object_item(m, "tokenPassRate")->number;
  EXPECT_GT(line_rate, 1000);
  EXPECT_NEAR(rate, line_rate, line_rate * 0.02);
  EXPECT_EQ(json_get_object_item(m, "max_station")->number, 2);
  for (const char *key : {"token_duplicate", "token_retry", "token_pass_fail", "no_answer"})
    EXPECT_EQ(json_get_object_item(m, key)->number, 0) << key;
  json_delete(m);
}

}  // namespace

namespace {

// A Test_Request to us is answered by the adapter with a Test_Response that
// the port checks against it; a slave answers a confirmed request at once.
TEST_F(MstpLine, TestRequestsAndASlaveAnswer) {
  ASSERT_NO_FATAL_FAILURE(open("baud=38400 max_master=15 station=5:test_request station=9:slave:1009"));
  const std::vector<uint8_t> read = {0x01, 0x04, 0x00, 0x05, 0x07, 0x0C, 0x0C, 0x02, 0x00, 0x03, 0xF1, 0x19, 0x55};
  ASSERT_EQ(send(read, 9, true), 0);
  ASSERT_TRUE(pump([&] { return !g_received.empty(); }, 800));
  EXPECT_EQ(g_received[0].src, 9);
  ASSERT_GE(g_received[0].npdu.size(), 4u);
  EXPECT_EQ(g_received[0].npdu[2], 0x30);  // Complex-ACK
  EXPECT_EQ(g_received[0].npdu[3], 0x07);
  // Test_Requests arrive every tenth hold of station 5; the adapter answers.
  run_for(1500);
  size_t responses = 0;
  for (const std::string &l : sim.events("in")) {
    const std::string d = data_of(l);
    for (size_t at = d.find("7705"); at != std::string::npos; at = d.find("7705", at + 1)) responses += at % 4 == 0;
  }
  EXPECT_GE(responses, 2u);
  json_item_t *m = mib();
  EXPECT_EQ(json_get_object_item(m, "failed")->type, json_type_t::False);
  EXPECT_EQ(json_get_object_item(m, "no_answer")->number, 0);
  json_delete(m);
}

TEST_F(MstpLine, AutomaticBaudIsConfirmedByTheAdapter) {
  ASSERT_NO_FATAL_FAILURE(open("baud=38400 max_master=15 station=5:master", ", \"auto_baudrate\": 1"));
  EXPECT_EQ(dl_get_startup_delay(port), 2);
  ASSERT_TRUE(pump([&] { return mib_num("max_station") == 5; }, 800));
  json_item_t *m = mib();
  EXPECT_EQ(json_get_object_item(m, "baud_pol_sure")->type, json_type_t::True);
  EXPECT_EQ(json_get_object_item(m, "baudrate")->number, 2);
  EXPECT_EQ(json_get_object_item(m, "polarity"), nullptr);
  json_delete(m);
}

}  // namespace

namespace {

// Frames whose header or data check fails are counted and not delivered.
TEST_F(MstpLine, BadChecksumsOnTheLineAreCounted) {
  ASSERT_NO_FATAL_FAILURE(open("baud=38400 max_master=15 station=5:bad_crc"));
  ASSERT_TRUE(pump([&] { return mib_num("header_err") >= 1 && mib_num("data_err") >= 1; }, 1000));
  EXPECT_TRUE(g_received.empty());
  json_item_t *m = mib();
  EXPECT_EQ(json_get_object_item(m, "failed")->type, json_type_t::False);
  EXPECT_EQ(json_get_object_item(m, "rx_all")->number, 0);
  json_delete(m);
}

}  // namespace

namespace {

// A station above max_master is never polled into the ring; a second station
// of one address shows in the token counters.
TEST_F(MstpLine, DuplicateAddressAndAStationAboveMaxMaster) {
  ASSERT_NO_FATAL_FAILURE(open("baud=38400 max_master=15 station=5:master station=7:master station=7:duplicate "
                               "station=20:master"));
  run_for(3000);
  json_item_t *m = mib();
  EXPECT_EQ(json_get_array_item(json_get_object_item(m, "exist_nodes"), 0)->number, (1 << 3) | (1 << 5) | (1 << 7));
  EXPECT_GE(json_get_object_item(m, "token_pass_fail")->number + json_get_object_item(m, "token_duplicate")->number,
            2);
  EXPECT_EQ(json_get_object_item(m, "failed")->type, json_type_t::False);
  EXPECT_EQ(json_get_object_item(m, "max_station")->number, 7);
  json_delete(m);
}

}  // namespace
