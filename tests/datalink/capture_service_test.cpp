// Capture reading through the real management socket and binary service:
// requests 3 and 4 over rings filled with known records, milestones, forged
// and stale continuations, and the JSON methods. The pcap streams are written
// to files that tshark must read to the end, among them the capture of an
// Ethernet port on a veth pair carrying real traffic.
#include "datalink/capture_service.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "datalink/datalink.h"
#include "datalink/ether.h"
#include "ether_test_util.h"
#include "network/route.h"
#include "platform/bin_service.h"
#include "platform/json_service.h"
#include "platform/mgmt_test_util.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// The network layer's ports. 0: an Ethernet-like capture filled by the
// tests; 1: a port without ring; 2: a port that cannot capture; 3: a real
// Ethernet port on eth_port (with root and namespaces).
constexpr uint8_t k_fill = 0, k_noring = 1, k_nocap = 2, k_eth = 3;
datalink_t *g_ports[4];
int g_port_count = 0;
std::vector<datalink_t *> g_synced;

// Registered as the capture-control objects' hook, which the start/stop method calls.
void _sync_port(datalink_t *port) noexcept { g_synced.push_back(port); }

constexpr const char *k_ports = R"({"port": [
    {"enable": true, "net_num": 1, "dl_type": "DUMMY"},
    {"enable": true, "net_num": 2, "dl_type": "DUMMY"},
    {"enable": true, "net_num": 3, "dl_type": "DUMMY"},
    {"enable": true, "net_num": 4, "dl_type": "ETH", "resource_name": "lan"}]})";

class CaptureEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(el_init(el_default()), 0);
    ASSERT_EQ(tw_init_driven(tw_default(), el_default(), 1000), 0);
    const bool netns = ether_test_netns();
    ASSERT_EQ(connect_mng_init(), 0);
    ASSERT_EQ(bin_service_init(), 0);
    ASSERT_EQ(json_service_init(), 0);
    ASSERT_EQ(datalink_capture_bin_service_register(network_get_port), 0);
    ASSERT_EQ(datalink_capture_json_service_register(network_get_port, _sync_port), 0);
    ASSERT_EQ(route_init(), 0);
    json_item_t *cfg = json_parse(k_ports);
    if (!netns) json_delete(json_get_array_item(json_get_object_item(cfg, "port"), 3));
    ASSERT_EQ(route_port_create(cfg, nullptr), 0);
    json_delete(cfg);
    g_port_count = network_get_port_count();
    ASSERT_EQ(g_port_count, netns ? 4 : 3);
    for (int i = 0; i < g_port_count; ++i) g_ports[i] = network_get_port(i);
    capture_ring_set_kind(&g_ports[k_fill]->capture, ether_decode_capture, 1, 1, 1000);
    g_ports[k_nocap]->capture.decode_capture = nullptr;
  }
  void TearDown() override {
    route_port_destroy_all();
    route_deinit();
    datalink_capture_bin_service_unregister();
    json_service_exit();
    bin_service_exit();
    connect_mng_exit();
    mgmt_pump();
    platform_resource_exit();
    tw_exit(tw_default());
    el_exit(el_default());
  }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new CaptureEnv);

void _be32(bytes *v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v->push_back(uint8_t(x >> s));
}
uint32_t _get_be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint32_t _get_le32(const uint8_t *p) { return uint32_t(p[3]) << 24 | p[2] << 16 | p[1] << 8 | p[0]; }

bytes _req3(uint8_t port, uint8_t type, bool use, uint32_t milestone) {
  bytes v;
  _be32(&v, 3);
  v.insert(v.end(), {port, type, uint8_t(use), 0});
  _be32(&v, milestone);
  return v;
}
bytes _req4(uint8_t port, uint8_t type, uint32_t next, uint32_t end, uint64_t clock) {
  bytes v;
  _be32(&v, 4);
  v.insert(v.end(), {port, type, 0, 0});
  _be32(&v, next);
  _be32(&v, end);
  _be32(&v, uint32_t(clock >> 32));
  _be32(&v, uint32_t(clock));
  return v;
}

// One reply body, or none when the connection was closed.
bool _exchange(MgmtClient &c, const bytes &body, bytes *reply) {
  c.send_frame(CONNECT_MNG_SERVICE_BIN, body);
  mgmt_frame_t f;
  for (int i = 0; i < 100; ++i) {
    if (c.reply(&f)) {
      *reply = f.body;
      return true;
    }
    if (c.closed()) return false;
  }
  ADD_FAILURE() << "no reply";
  return false;
}

struct pcap_rec_t {
  uint64_t us;
  bytes data;
};

// The records of a pcap stream, each length checked against the stream.
std::vector<pcap_rec_t> _records(const bytes &s, size_t at) {
  std::vector<pcap_rec_t> out;
  while (at < s.size()) {
    EXPECT_GE(s.size() - at, 16u);
    if (s.size() - at < 16) break;
    const uint32_t incl = _get_le32(&s[at + 8]);
    EXPECT_EQ(incl, _get_le32(&s[at + 12]));
    EXPECT_LE(incl, s.size() - at - 16);
    EXPECT_LE(incl, CAPTURE_PACKET_MAX);
    if (incl > s.size() - at - 16) break;
    out.push_back({uint64_t(_get_le32(&s[at])) * 1000000 + _get_le32(&s[at + 4]),
                   bytes(s.begin() + long(at + 16), s.begin() + long(at + 16 + incl))});
    at += 16 + incl;
  }
  return out;
}

// A whole read: request 3, then request 4 until the end is reached.
struct read_t {
  int status = -1;  // a status byte answered, or -1
  uint32_t end = 0, next_sn = 0, start_sn = 0;
  bytes file;       // pcap file header and every record
  int replies = 0;
  uint32_t next = 0;  // of the last reply
  uint64_t clock = 0;
};

// The continuation words that open every reply of a read.
struct cont_t {
  uint32_t next;
  uint64_t clock;
};
cont_t _cont(const bytes &b) {
  return {_get_be32(&b[0]), uint64_t(_get_be32(&b[4])) << 32 | _get_be32(&b[8])};
}

read_t _read(MgmtClient &c, uint8_t port, uint8_t type, bool use = false, uint32_t m = 0) {
  read_t r;
  bytes b, req = _req3(port, type, use, m);
  for (;;) {
    if (!_exchange(c, req, &b)) return r;
    if (b.size() == 1) {
      r.status = b[0];
      return r;
    }
    const bool first = r.replies == 0;
    EXPECT_GE(b.size(), first ? 48u : 12u);
    const cont_t k = _cont(b);
    r.next = k.next;
    r.clock = k.clock;
    if (first) {
      r.end = _get_be32(&b[12]);
      r.next_sn = _get_be32(&b[16]);
      r.start_sn = _get_be32(&b[20]);
    }
    r.file.insert(r.file.end(), b.begin() + (first ? 24 : 12), b.end());
    if (++r.replies > 1000 || r.next == r.end) return r;
    req = _req4(port, type, r.next, r.end, r.clock);
  }
}

// The first reply of a read of port 0 that takes more than one.
struct partial_t {
  uint32_t next;
  uint64_t clock;
  uint32_t end;
};
partial_t _partial(MgmtClient &c) {
  bytes b;
  EXPECT_TRUE(_exchange(c, _req3(k_fill, 0, false, 0), &b));
  EXPECT_GT(b.size(), 48u);
  if (b.size() < 48) return {};
  const cont_t k = _cont(b);
  const partial_t p{k.next, k.clock, _get_be32(&b[12])};
  EXPECT_NE(p.next, p.end);
  return p;
}

std::string _json(MgmtClient &c, const std::string &text) {
  bytes body(text.begin(), text.end());
  body.push_back(0);
  c.send_frame(CONNECT_MNG_SERVICE_JSON, body);
  mgmt_frame_t f;
  for (int i = 0; i < 100; ++i)
    if (c.reply(&f)) return std::string(f.body.begin(), f.body.end() - 1);
  ADD_FAILURE() << "no reply to " << text;
  return "";
}

// tshark's lines for a pcap file (with the given fields), and whether it
// read the file to its end without complaint.
std::string _tshark(const bytes &file, const char *args, bool *clean) {
  char path[] = "/tmp/capture_service_testXXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, file.data(), file.size()), ssize_t(file.size()));
  close(fd);
  const std::string cmd = std::string("tshark -r ") + path + " " + args + " 2>&1";
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  // A file cut short or with a bad record makes tshark say so.
  const std::string check = std::string("tshark -r ") + path + " -Y _ws.malformed 2>&1";
  std::string bad;
  p = popen(check.c_str(), "r");
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) bad.append(buf, n);
  pclose(p);
  unlink(path);
  const size_t banner = bad.find("Running as user");
  if (banner != std::string::npos) bad.erase(banner, bad.find('\n', banner) + 1 - banner);
  *clean = rc == 0 && bad.empty() && out.find("cut short") == std::string::npos &&
           out.find("appears to be damaged") == std::string::npos;
  return out;
}

// A BACnet Who-Is whose limits carry the record's number, padded out.
bytes _whois_frame(unsigned i) {
  const bytes npdu = {1, 0x20, 0xff, 0xff, 0, 0xff, 0x10, 0x08, 0x0a, uint8_t(i >> 8), uint8_t(i),
                      0x1a, uint8_t(i >> 8), uint8_t(i)};
  return ether_frame(k_bcast, npdu, -1, 0x82, 60 + (i % 10) * 9);
}

struct pushed_t {
  uint64_t delta;
  bytes frame;
};

class CaptureService : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = g_ports[k_fill];
    ASSERT_EQ(datalink_capture_setup(port_, 1, 131072), 0);
    g_synced.clear();
  }
  void TearDown() override {
    ASSERT_EQ(datalink_capture_setup(port_, 0, 0), 0);
    mgmt_pump();
  }
  // Pushes n Who-Is frames with deltas 1, 2, 3, 1, 2, 3... time units.
  void push(unsigned n) {
    for (unsigned k = 0; k < n; ++k) {
      const unsigned i = unsigned(pushed_.size());
      pushed_t p{1 + i % 3, _whois_frame(i)};
      datalink_capture_push(&port_->capture, p.delta, 0, 0, p.frame.data(), uint32_t(p.frame.size()),
                            nullptr, 0);
      pushed_.push_back(p);
    }
  }
  // The records a read of [from, to) of the pushed frames must give on line
  // A, whose time before pushed frame `from` is `start` units.
  void expect_records(const read_t &r, size_t from, size_t to, uint64_t start, bool raw = false) {
    ASSERT_EQ(r.status, -1);
    ASSERT_GE(r.file.size(), 24u);
    const std::vector<pcap_rec_t> recs = _records(r.file, 24);
    ASSERT_EQ(recs.size(), to - from);
    uint64_t t = start;
    for (size_t i = from; i < to; ++i) {
      t += pushed_[i].delta;
      const pcap_rec_t &rec = recs[i - from];
      EXPECT_EQ(rec.us, t * 1000) << i;
      bytes want = pushed_[i].frame;
      if (raw) want.insert(want.begin(), {0, 0, 0});
      ASSERT_EQ(rec.data, want) << i;
    }
  }
  datalink_t *port_ = nullptr;
  std::vector<pushed_t> pushed_;
};

}  // namespace


TEST_F(CaptureService, NoRingAndUnknownMilestoneAnswerAStatusByte) {
  MgmtClient c;
  EXPECT_EQ(_read(c, k_noring, 0).status, 0);
  EXPECT_EQ(_read(c, k_fill, 0, true, 12345).status, 1);
  // The connection stays: a read of the ring still works.
  push(3);
  const read_t r = _read(c, k_fill, 0);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.next_sn, 3u);
  // A kind that names no link type is written as private records.
  datalink_t *dummy = g_ports[k_noring];
  ASSERT_EQ(datalink_capture_setup(dummy, 1, 65536), 0);
  const read_t d = _read(c, k_noring, 0);
  ASSERT_EQ(d.file.size(), 24u);
  EXPECT_EQ(_get_le32(&d.file[20]), CAPTURE_LINK_PRIVATE);
  ASSERT_EQ(datalink_capture_setup(dummy, 0, 0), 0);
}

TEST_F(CaptureService, LongReadInSlicesGivesEveryRecordOnce) {
  push(1000);  // about 100000 bytes of records
  const uint32_t used = port_->capture.write_pos - port_->capture.oldest_pos;
  ASSERT_GT(used, 100000u);
  ASSERT_EQ(port_->capture.oldest_sn, 0u);
  MgmtClient c;
  const uint64_t a0 = port_->capture.a_oldest;
  const read_t a = _read(c, k_fill, 0);
  EXPECT_GT(a.replies, 3);
  EXPECT_EQ(a.end, port_->capture.write_pos);
  EXPECT_EQ(a.next_sn, 1000u);
  EXPECT_EQ(a.start_sn, 0u);
  EXPECT_EQ(_get_le32(&a.file[20]), 1u) << "Ethernet link type";
  expect_records(a, 0, 1000, a0);
  bool clean;
  const std::string out = _tshark(a.file, "-T fields -e eth.src -e _ws.col.Info", &clean);
  EXPECT_TRUE(clean) << out;
  size_t lines = 0, whois = 0;
  for (size_t p = 0; (p = out.find('\n', p)) != std::string::npos; ++p) ++lines;
  for (size_t p = 0; (p = out.find("who-Is", p)) != std::string::npos; ++p) ++whois;
  EXPECT_EQ(whois, 1000u);

  // Line B starts at 0; the raw form has its own link type and prefix.
  const read_t b = _read(c, k_fill, 1);
  expect_records(b, 0, 1000, 0);
  const read_t raw = _read(c, k_fill, 2);
  EXPECT_EQ(_get_le32(&raw.file[20]), CAPTURE_LINK_PRIVATE);
  expect_records(raw, 0, 1000, 0, true);
  const std::string out2 = _tshark(raw.file, "", &clean);
  EXPECT_TRUE(clean) << out2;
}

TEST_F(CaptureService, MilestonesReturnWhatIsNew) {
  MgmtClient c;
  push(10);
  const read_t first = _read(c, k_fill, 0);
  expect_records(first, 0, 10, port_->capture.a_oldest);
  const uint64_t a10 = port_->capture.a_newest;
  push(5);
  const read_t second = _read(c, k_fill, 0, true, first.next_sn);
  EXPECT_EQ(second.start_sn, 10u);
  EXPECT_EQ(second.next_sn, 15u);
  expect_records(second, 10, 15, a10);
  // Nothing new: the newest milestone gains the other type's bit.
  const read_t third = _read(c, k_fill, 1, true, second.next_sn);
  EXPECT_EQ(_records(third.file, 24).size(), 0u);
  const std::string s = _json(c, R"({"method":"port capture summary","port_id":0})");
  EXPECT_NE(s.find(R"({"head_sn":15,"tail_sn":10,"cap_type_bits":3,"new_space":0,"new_count":0})"),
            std::string::npos)
      << s;

  // Four milestones at most: the least recently used gives way.
  for (int i = 0; i < 4; ++i) {
    push(1);
    (void)_read(c, k_fill, 0);
  }
  EXPECT_EQ(port_->capture.milestone_count, 4u);
  EXPECT_EQ(_read(c, k_fill, 0, true, 10).status, 1);
  EXPECT_EQ(_read(c, k_fill, 0, true, 19).status, -1);
}

TEST_F(CaptureService, ContinuingPastDroppedRecordsAnswersThree) {
  ASSERT_EQ(datalink_capture_setup(port_, 1, 65536), 0);
  push(600);
  MgmtClient c;
  bytes b;
  const auto [next, clock, end] = _partial(c);
  push(700);  // the ring drops far beyond the client's position
  ASSERT_FALSE(capture_position_valid(&port_->capture, next));
  ASSERT_TRUE(_exchange(c, _req4(k_fill, 0, next, end, clock), &b));
  EXPECT_EQ(b, bytes{3});
}

TEST_F(CaptureService, ForgedStaleAndRestartedContinuationsAnswerAStatus) {
  push(900);
  MgmtClient c;
  bytes b;
  const auto [next, clock, end] = _partial(c);

  struct {
    const char *what;
    bytes req;
    uint8_t status;
  } const forged[] = {
      {"next moved", _req4(k_fill, 0, next + 1, end, clock), 3},
      {"next mid-ring", _req4(k_fill, 0, next + 4000, end, clock), 3},
      {"end moved", _req4(k_fill, 0, next, end + 7, clock), 3},
      {"end behind next", _req4(k_fill, 0, next, next - 1, clock), 3},
      {"clock moved", _req4(k_fill, 0, next, end, clock + 1000), 3},
      {"other type", _req4(k_fill, 1, next, end, clock), 3},
      {"random", _req4(k_fill, 0, 0xdeadbeef, 0xfeedf00d, 0x1234567890abcdefull), 3},
      {"port without ring", _req4(k_noring, 0, next, end, clock), 0},
  };
  for (const auto &f : forged) {
    SCOPED_TRACE(f.what);
    ASSERT_TRUE(_exchange(c, f.req, &b));
    EXPECT_EQ(b, bytes{f.status});
  }
  // The genuine continuation still works after all of them.
  ASSERT_TRUE(_exchange(c, _req4(k_fill, 0, next, end, clock), &b));
  ASSERT_GT(b.size(), 12u);
  const auto [next2, clock2] = _cont(b);

  // Restarts between the requests: the same size, another size, and a ring
  // refilled beyond the old positions; then a ring freed.
  struct {
    const char *what;
    uint32_t size;
    unsigned refill;
    uint8_t status;
  } const restarts[] = {
      {"same size", 131072, 0, 3},
      {"same size, refilled alike", 131072, 900, 3},
      {"other size, refilled", 262144, 1500, 3},
      {"freed", 0, 0, 0},
  };
  for (const auto &r : restarts) {
    SCOPED_TRACE(r.what);
    ASSERT_EQ(datalink_capture_setup(port_, r.size != 0, r.size), 0);
    pushed_.clear();
    push(r.refill);
    ASSERT_TRUE(_exchange(c, _req4(k_fill, 0, next2, end, clock2), &b));
    EXPECT_EQ(b, bytes{r.status});
  }
}

TEST_F(CaptureService, GarbageUnderAGenuineContinuationStaysInsideTheRing) {
  push(900);
  MgmtClient c;
  bytes b;
  const auto [next, clock, end] = _partial(c);
  // Whatever the bytes say, a reply holds whole records or is the status 3.
  capture_ring_t *r = &port_->capture;
  uint32_t seed = 1;
  for (uint32_t p = next; p != end; ++p) {
    seed = seed * 1103515245 + 12345;
    r->ring[p & (r->size - 1)] = uint8_t(seed >> 16);
  }
  ASSERT_TRUE(_exchange(c, _req4(k_fill, 0, next, end, clock), &b));
  if (b.size() != 1) {
    ASSERT_GE(b.size(), 12u);
    (void)_records(b, 12);
  } else {
    EXPECT_EQ(b, bytes{3});
  }
}

TEST_F(CaptureService, MalformedRequestsCloseTheConnection) {
  bytes short3 = _req3(k_fill, 0, false, 0), long4 = _req4(k_fill, 0, 0, 0, 0);
  short3.pop_back();
  long4.push_back(0);
  struct {
    bytes req;
    const char *line;
  } const cases[] = {
      {short3, "[WARN]read_capture_service: invalid parameter size(7)\r\n"},
      {long4, "[WARN]read_continue_capture_service: invalid parameter size(21)\r\n"},
      {_req3(200, 0, false, 0), "[WARN]read_capture_service: invalid port_id(200)\r\n"},
      {_req3(k_fill, 3, false, 0), "[WARN]read_capture_service: invalid capture type(3)\r\n"},
      {_req4(k_fill, 9, 0, 0, 0), "[WARN]read_continue_capture_service: invalid capture type(9)\r\n"},
  };
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.line);
    MgmtClient c;
    bytes b;
    CaptureStdout();
    EXPECT_FALSE(_exchange(c, cs.req, &b));
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find(cs.line), std::string::npos) << out;
  }
}

TEST_F(CaptureService, RawRecordsCarryExtraTimeAheadOfTheBytes) {
  const uint8_t frame[] = {1, 2, 3, 4};
  datalink_capture_push(&port_->capture, 2, 5, 0, frame, 4, nullptr, 0);
  MgmtClient c;
  const read_t r = _read(c, k_fill, 2);
  const std::vector<pcap_rec_t> recs = _records(r.file, 24);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].data, bytes({0x00, 0x13, 0x88, 1, 2, 3, 4}));  // 5 units of 1000 us
  EXPECT_EQ(recs[0].us, 2000u);
}

TEST_F(CaptureService, SummaryAndStartStopMethods) {
  MgmtClient c;
  EXPECT_EQ(_json(c, R"({"method":"port capture summary","port_id":0})"),
            R"({"result":{"size":131072,"start":true,"used":0,"count":0,"history":[]}})");
  EXPECT_EQ(_json(c, R"({"method":"port capture summary","port_id":1})"),
            R"({"result":{"size":0,"start":false,"used":0,"count":0,"history":[]}})");
  struct {
    const char *request;
    const char *reply;
    bool synced;
  } const cases[] = {
      {R"({"method":"port capture summary"})",
       R"({"error_code":-1,"reason":"invalid port_id parameter"})", false},
      {R"({"method":"port capture summary","port_id":9})", R"({"error_code":-1,"reason":"no such port"})",
       false},
      {R"({"method":"port capture start/stop","size":1,"port_id":0})",
       R"({"error_code":-2,"reason":"invalid start parameter"})", false},
      {R"({"method":"port capture start/stop","start":true,"size":-1,"port_id":0})",
       R"({"error_code":-3,"reason":"invalid size parameter"})", false},
      {R"({"method":"port capture start/stop","start":true,"size":"1","port_id":0})",
       R"({"error_code":-3,"reason":"invalid size parameter"})", false},
      {R"({"method":"port capture start/stop","start":true,"size":1,"port_id":"0"})",
       R"({"error_code":-4,"reason":"invalid port_id parameter"})", false},
      {R"({"method":"port capture start/stop","start":true,"size":1,"port_id":-1})",
       R"({"error_code":-5,"reason":"no such port"})", false},
      {R"({"method":"port capture start/stop","start":true,"size":1,"port_id":1e300})",
       R"({"error_code":-5,"reason":"no such port"})", false},
      {R"({"method":"port capture start/stop","start":true,"size":100000,"port_id":0})",
       R"({"result":{"start":true,"size":65536}})", true},
      {R"({"method":"port capture start/stop","start":true,"size":1e300,"port_id":0})",
       R"({"result":{"start":true,"size":8388608}})", true},
      {R"({"method":"port capture start/stop","start":true,"size":9000000,"port_id":1})",
       R"({"error_code":-1,"reason":"not enough memory"})", true},
      {R"({"method":"port capture start/stop","start":true,"size":262144.9,"port_id":0})",
       R"({"result":{"start":true,"size":262144}})", true},
      {R"({"method":"port capture start/stop","start":true,"size":65536,"port_id":2})",
       R"({"error_code":-2,"reason":"not supported"})", true},
      {R"({"method":"port capture start/stop","start":false,"size":1,"port_id":0})",
       R"({"result":{"start":false,"size":262144}})", true},
      {R"({"method":"port capture start/stop","start":false,"size":0.5,"port_id":0})",
       R"({"result":{"start":false,"size":0}})", true},
  };
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.request);
    g_synced.clear();
    EXPECT_EQ(_json(c, cs.request), cs.reply);
    EXPECT_EQ(g_synced.size(), cs.synced ? 1u : 0u);
  }
  EXPECT_EQ(g_ports[k_noring]->capture.ring, nullptr);
}

// The Ethernet port's own traffic, read back through the requests.
TEST(CaptureServiceEther, PortTrafficReadsBackInTshark) {
  if (g_port_count <= k_eth) GTEST_SKIP() << "needs root and network namespaces";
  datalink_t *p = g_ports[k_eth];
  ASSERT_EQ(datalink_capture_setup(p, 1, 65536), 0);
  ASSERT_EQ(p->ops.startup(p), 0);
  EtherPeer peer;
  for (unsigned i = 0; i < 3; ++i) peer.send(_whois_frame(i));
  peer.send(ether_frame(k_other_mac, {1, 0, 0x10, 0x08}));  // seen, counted, captured
  for (int i = 0; i < 50 && p->rx_all < 4; ++i) (void)el_run_once(el_default(), 100);
  ASSERT_EQ(p->rx_all, 4u);
  const bytes iam = {1, 0, 0x10, 0x00, 0xc4, 0x02, 0x00, 0x00, 0x07, 0x22, 0x05, 0xc4, 0x91, 0x00, 0x21, 0x07};
  auto *space = new buf_space_t<64>;
  ASSERT_EQ(buf_init(&space->buf, 64), 0);
  memcpy(space->buf.data, iam.data(), iam.size());
  space->buf.length = uint32_t(iam.size());
  const dl_mac_t to = {6, {0x02, 0x00, 0x5e, 0x10, 0x00, 0x02}};
  EXPECT_EQ(p->ops.send_pdu(p, &to, &space->buf, 0, 0), 0);
  delete space;

  MgmtClient c;
  const read_t r = _read(c, k_eth, 0);
  ASSERT_EQ(r.status, -1);
  EXPECT_EQ(_records(r.file, 24).size(), 5u);
  bool clean;
  const std::string out =
      _tshark(r.file, "-T fields -E 'separator=;' -e eth.src -e eth.dst -e llc.dsap -e _ws.col.Info", &clean);
  EXPECT_TRUE(clean) << out;
  for (const char *line : {"02:00:5e:10:00:02;ff:ff:ff:ff:ff:ff;0x82;Unconfirmed-REQ who-Is 0 0",
                           "02:00:5e:10:00:02;ff:ff:ff:ff:ff:ff;0x82;Unconfirmed-REQ who-Is 2 2",
                           "02:00:5e:10:00:02;02:00:5e:10:00:03;0x82;Unconfirmed-REQ who-Is",
                           "02:00:5e:10:00:01;02:00:5e:10:00:02;0x82;Unconfirmed-REQ i-Am device,7"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  p->ops.stop(p);
  ASSERT_EQ(datalink_capture_setup(p, 0, 0), 0);
}
