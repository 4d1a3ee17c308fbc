// The MS/TP report stream read by a port record without adapter: which
// frames are delivered, what the counters count, what the capture keeps and
// how the length fields are read.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "datalink/mstp_internal.h"
#include "platform/el.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

struct got_t {
  uint8_t src, dst, flags;
  bool proxy;
  std::vector<uint8_t> npdu;
};
std::vector<got_t> g_got;

int _rx(dl_packet_t *pkt) noexcept {
  g_got.push_back({pkt->src.mac[0], 0, pkt->flags, false, {pkt->buf.data, pkt->buf.data + pkt->buf.length}});
  return 0;
}
int _proxy(dl_packet_t *pkt, uint8_t dst) noexcept {
  g_got.push_back({pkt->src.mac[0], dst, pkt->flags, true, {pkt->buf.data, pkt->buf.data + pkt->buf.length}});
  return 0;
}

// Report messages, built as the adapter sends them.
struct stream_t {
  std::vector<uint8_t> b{0, 0};
  void w(unsigned v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  }
  stream_t &quiet(unsigned ticks) { return w(1 | ticks << 3), *this; }
  stream_t &time(unsigned ticks) { return w(0 | ticks << 3), *this; }
  stream_t &frame(uint8_t type, uint8_t dst, uint8_t src) {
    w(5 | type << 8);
    b.push_back(dst);
    b.push_back(src);
    return *this;
  }
  stream_t &data(uint8_t type, uint8_t dst, uint8_t src, const std::vector<uint8_t> &d, unsigned bits = 0) {
    w(5 | 0x20 | bits | static_cast<unsigned>(6 + d.size()) << 8);
    for (uint8_t o : {dst, src, type, static_cast<uint8_t>(d.size() / 8)}) b.push_back(o);
    b.insert(b.end(), d.begin(), d.end());
    if (b.size() & 1) b.push_back(0);
    return *this;
  }
  stream_t &raw(std::initializer_list<uint8_t> o) {
    b.insert(b.end(), o);
    return *this;
  }
};

class MstpReport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(el_init(el_default()), 0);
    p = mstp_record_new();
    ASSERT_NE(p, nullptr);
    dl_set_receiver(p, _rx, _proxy);
    p->station = 3;
    p->started = true;
    mstp_set_baud(p, 2, 0);
    g_got.clear();
  }
  void TearDown() override {
    mstp_record_delete(p);
    el_exit(el_default());
  }
  // Reads one buffer; the deliveries it queued run unless the port failed.
  bool feed(stream_t &s) {
    const bool ok = mstp_reports(p, s.b.data(), static_cast<int>(s.b.size()));
    if (!p->failed) (void)el_run_once(el_default(), 0);
    return ok;
  }

  datalink_mstp_t *p = nullptr;
};

const std::vector<uint8_t> k_npdu = {0x01, 0x00, 0x10, 0x08, 0x09, 0x01};

TEST_F(MstpReport, WhatIsDelivered) {
  mstp_bound_slave_set(p, 9, true);
  struct tc {
    uint8_t type, dst, src;
    size_t len;
    bool delivered, proxy, bcast;
  } cases[] = {
      {6, 3, 5, 6, true, false, false},     // to us
      {6, 255, 5, 6, true, false, true},    // broadcast, with the flag
      {5, 3, 5, 6, true, false, false},     // expecting a reply
      {6, 3, 3, 6, false, false, false},    // from our own address
      {6, 8, 5, 6, false, false, false},    // between others
      {6, 9, 5, 6, false, true, false},     // to a bound slave: the proxy path
      {6, 9, 5, 36, false, false, false},   // ... only 4..35 octets
      {5, 9, 5, 6, false, false, false},    // ... only not expecting a reply
      {3, 3, 5, 6, false, false, false},    // a Test_Request is kept, not delivered
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.type) << " " << int(c.dst) << " " << int(c.src) << " " << c.len);
    g_got.clear();
    std::vector<uint8_t> d(c.len, 0x11);
    memcpy(d.data(), k_npdu.data(), std::min(d.size(), k_npdu.size()));
    stream_t s;
    s.quiet(100).data(c.type, c.dst, c.src, d).time(300).quiet(100);
    ASSERT_TRUE(feed(s));
    ASSERT_EQ(g_got.size(), c.delivered || c.proxy ? 1u : 0u);
    if (g_got.empty()) continue;
    EXPECT_EQ(g_got[0].proxy, c.proxy);
    EXPECT_EQ(g_got[0].src, c.src);
    EXPECT_EQ(g_got[0].flags, c.bcast ? DL_PACKET_BROADCAST : 0);
    EXPECT_EQ(g_got[0].npdu, d);
    if (c.proxy) EXPECT_EQ(g_got[0].dst, c.dst);
  }
  EXPECT_EQ(p->rx_all, 3u);
  EXPECT_EQ(p->rx_ok, 3u);
}

TEST_F(MstpReport, LineCounters) {
  stream_t s;
  // A quiet of 450 ms loses the token; a frame right after another, without
  // turnaround, counts; a Data Expecting Reply nobody answers counts.
  for (int i = 0; i < 11; ++i) s.quiet(8191);
  s.frame(0, 5, 3).time(400);
  s.frame(0, 6, 5).time(400).quiet(200);
  s.data(5, 7, 6, k_npdu).time(400).quiet(200);
  s.frame(0, 7, 6).time(400).quiet(200);
  // Preamble, header and data errors.
  s.raw({0x02, 0x00}).time(100).quiet(200);
  s.w(3 | 5 << 5 | 0 << 8);
  s.raw({5, 3, 0, 0, 0x99, 0}).quiet(200);
  s.w(4 | 6 << 5 | 10 << 8);
  s.raw({3, 5, 6, 0, 1, 2, 3, 4}).quiet(200);
  ASSERT_TRUE(feed(s));
  EXPECT_EQ(p->cnt.lost_token, 1u);
  EXPECT_EQ(p->cnt.no_turnaround, 1u);
  EXPECT_EQ(p->cnt.no_answer, 1u);
  EXPECT_EQ(p->cnt.preamble_err, 1u);
  EXPECT_EQ(p->cnt.header_err, 1u);
  EXPECT_EQ(p->cnt.data_err, 1u);
  EXPECT_EQ(p->max_station, 6);
  EXPECT_TRUE(g_got.empty());
}

TEST_F(MstpReport, BadStreamsFailThePort) {
  struct tc {
    std::vector<uint8_t> buf;
    const char *line;
  } cases[] = {
      {{0, 0, 0x21}, "rx wrong size: 3"},
      {std::vector<uint8_t>(1040, 0), "rx wrong size: 1040"},
      {{5, 1, 2, 0}, "rx bytes(4) not enough for discard count(5)"},
      {{1, 7}, "frame sn(7) not found for discard"},
      {{0, 0, 0x21, 0x03, 0x05, 0x00, 0x03, 0xFF}, "src mac should not be broadcast address"},
      {{0, 0, 0x21, 0x03, 0xF7, 0x02, 0x21, 0x03}, "unknown local send type(7), para(2)"},
      {{0, 0, 0x21, 0x03, 0xB7, 0x02, 0x21, 0x03}, "frame sn(2) not found for send"},
      {{0, 0, 0x21, 0x03, 0x25, 0x0E, 3, 5, 6, 0, 1, 2, 3, 4, 5, 6, 7, 8}, "length(8) of OK frame not match high byte(0)"},
      {{0, 0, 0x21, 0x03, 0x25, 0xFF, 3, 5}, "bad report"},
      {{0, 0, 0x06, 0x02}, "invalid msg_type(6) on baud"},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.line);
    p->failed = false;
    mstp_rx_reset(p);
    (void)el_undefer_task(el_default(), &p->restart_task);
    stream_t s;
    s.b = c.buf;
    CaptureStdout();
    EXPECT_FALSE(feed(s));
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_TRUE(p->failed);
  }
}

TEST_F(MstpReport, LongFramesExtendedFramesAndStalls) {
  // A 300-octet frame in a first part, a continuation and the closing message.
  std::vector<uint8_t> d(300);
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i);
  d[0] = 1;
  d[1] = 0;
  stream_t s;
  s.quiet(100);
  s.w(6 | (6 + 200) << 8);
  for (uint8_t o : {uint8_t{3}, uint8_t{5}, uint8_t{6}, static_cast<uint8_t>(300 / 8)}) s.b.push_back(o);
  s.b.insert(s.b.end(), d.begin(), d.begin() + 200);
  s.w(6 | (2 + 50) << 8);
  s.b.insert(s.b.end(), d.begin() + 200, d.begin() + 250);
  s.w(5 | 0x20 | (2 + 50) << 8);
  s.b.insert(s.b.end(), d.begin() + 250, d.end());
  s.time(3000).quiet(100);
  ASSERT_TRUE(feed(s));
  ASSERT_EQ(g_got.size(), 1u);
  EXPECT_EQ(g_got[0].npdu, d);

  // An extended frame that decodes to 300 octets is no extended frame.
  g_got.clear();
  std::vector<uint8_t> enc(mstp_cobs_max(d.size()));
  enc.resize(mstp_cobs_encode(enc.data(), d));
  stream_t e;
  e.quiet(100);
  e.w(6 | (6 + 200) << 8);
  for (uint8_t o : {uint8_t{3}, uint8_t{5}, uint8_t{33}, static_cast<uint8_t>(enc.size() / 8)}) e.b.push_back(o);
  e.b.insert(e.b.end(), enc.begin(), enc.begin() + 200);
  e.w(5 | 0x20 | static_cast<unsigned>(2 + enc.size() - 200) << 8);
  e.b.insert(e.b.end(), enc.begin() + 200, enc.end());
  if (e.b.size() & 1) e.b.push_back(0);
  e.time(3000).quiet(100);
  ASSERT_TRUE(feed(e));
  EXPECT_TRUE(g_got.empty());
  EXPECT_EQ(p->cnt.decode_err, 1u);

  // A stall in the middle of a frame drops it and waits for the baud again.
  stream_t st;
  st.quiet(100);
  st.w(6 | 14 << 8);
  st.raw({3, 5, 6, 2, 1, 0, 2, 3, 4, 5, 6, 7});
  st.w(0x47);
  st.w(5);
  CaptureStdout();
  ASSERT_TRUE(feed(st));
  EXPECT_NE(GetCapturedStdout().find("low level stall(5)"), std::string::npos);
  EXPECT_EQ(p->rx_state, mstp_rx_state_t::baud);
  EXPECT_EQ(p->f_rx, nullptr);
  stream_t after;
  after.quiet(100).data(6, 3, 5, k_npdu).time(300).quiet(100);
  ASSERT_TRUE(feed(after));
  EXPECT_EQ(g_got.size(), 1u);
}

// Header errors: an odd count is that many header octets; an even one ends
// with a time value. The capture keeps the octets received.
TEST_F(MstpReport, HeaderErrorLengthsAndCapture) {
  ASSERT_EQ(datalink_capture_setup(p, 1, 65536), 0);
  stream_t s;
  s.quiet(100);
  s.w(3 | 1 << 3 | 3 << 5 | 6 << 8);  // kind 1, three octets: dst, src, length high
  s.raw({9, 5, 0, 0});
  s.quiet(100);
  s.w(3 | 4 << 5 | 6 << 8);  // four: dst, src, length high, then 40 ticks
  s.raw({9, 5, 0, 40});
  s.quiet(100);
  s.data(6, 3, 5, k_npdu, 0x08).time(300).quiet(100);
  ASSERT_TRUE(feed(s));
  EXPECT_EQ(p->cnt.header_err, 2u);
  capture_ring_t *r = &p->capture;
  std::vector<std::vector<uint8_t>> recs;
  for (uint32_t at = r->oldest_pos; at != r->write_pos;) {
    uint32_t len = 0;
    const uint32_t head = capture_decode_record(r, at, nullptr, nullptr, &len, nullptr);
    uint8_t out[CAPTURE_PACKET_MAX];
    const uint32_t n = mstp_decode_capture(r, out, head, len);
    recs.emplace_back(out, out + n);
    at = head + len;
  }
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0], (std::vector<uint8_t>{0x55, 0xFF, 6, 9, 5, 0}));
  EXPECT_EQ(recs[1], (std::vector<uint8_t>{0x55, 0xFF, 6, 9, 5, 0}));
  // The received frame: standard header and data CRC, the pad octet behind.
  std::vector<uint8_t> want = {0x55, 0xFF, 6, 3, 5, 0, 6, mstp_header_crc(6, 3, 5, 6)};
  want.insert(want.end(), k_npdu.begin(), k_npdu.end());
  const uint16_t crc = mstp_data_crc(k_npdu);
  want.push_back(static_cast<uint8_t>(crc));
  want.push_back(static_cast<uint8_t>(crc >> 8));
  want.push_back(0xFF);
  EXPECT_EQ(recs[2], want);
}

TEST_F(MstpReport, DeadlinesCompareAcrossTheWrap) {
  struct tc {
    uint32_t queued_ms, life, now_ms;
    bool passed;
  } cases[] = {
      {1000, 6000, 6999, false},
      {1000, 6000, 7000, true},
      {65000, 6000, 70000, false},  // the deadline wrapped past 65.5 s, now has not
      {65000, 6000, 71000, true},
      {65535u * 4 - 100, 3000, 65535u * 4 + 2000, false},
      {65535u * 4 - 100, 3000, 65535u * 4 + 3000, true},
      {0xFFFFFF00u, 30000, 0xFFFFFF00u + 29000, false},
      {0xFFFFFF00u, 30000, 0xFFFFFF00u + 31000, true},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.now_ms);
    const uint16_t dl = static_cast<uint16_t>(3 << 14 | (((c.queued_ms + c.life) / 4) & 0x3FFF));
    EXPECT_EQ(mstp_deadline_passed(dl, c.now_ms), c.passed);
  }
}

}  // namespace

namespace {

// A plain frame may declare up to 2047 octets; one longer than any NPDU is
// read to its end and dropped, and the stream goes on.
TEST_F(MstpReport, OversizedPlainFrameIsNotDelivered) {
  stream_t s;
  s.quiet(100);
  std::vector<uint8_t> d(600, 0x22);
  s.w(6 | (6 + 200) << 8);
  for (uint8_t o : {uint8_t{3}, uint8_t{5}, uint8_t{6}, static_cast<uint8_t>(600 / 8)}) s.b.push_back(o);
  s.b.insert(s.b.end(), d.begin(), d.begin() + 200);
  for (int part = 0; part < 2; ++part) {
    s.w((part == 1 ? 5 | 0x20 : 6) | (2 + 200) << 8);
    s.b.insert(s.b.end(), d.begin(), d.begin() + 200);
  }
  s.time(8000).quiet(100).data(6, 3, 5, k_npdu).time(300).quiet(100);
  ASSERT_TRUE(feed(s));
  ASSERT_EQ(g_got.size(), 1u);
  EXPECT_EQ(g_got[0].npdu, k_npdu);
}

}  // namespace

namespace {

// A stall between two frames: the next frame, a short quiet after the adapter
// found the baud again, does not count as sent without turnaround.
TEST_F(MstpReport, FrameAfterAStallFollowsNoOtherFrame) {
  stream_t s;
  s.quiet(100).frame(0, 5, 3).time(400).quiet(20);
  s.w(0x47);
  s.w(1);
  s.quiet(20).frame(0, 6, 5).time(400).quiet(200);
  CaptureStdout();
  ASSERT_TRUE(feed(s));
  (void)GetCapturedStdout();
  EXPECT_EQ(p->cnt.no_turnaround, 0u);
}

}  // namespace

namespace {

// A frame that lasts longer than one time message holds (8191 ticks, 41 ms)
// is followed by several; they may end in the next report buffer. More time
// than the frame's octets can take still breaks the stream.
TEST_F(MstpReport, LongFrameIsFollowedBySeveralTimeMessages) {
  std::vector<uint8_t> d(501);
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 7 + 1);
  d[0] = 1;
  d[1] = 0;
  stream_t s;
  s.quiet(100);
  s.w(6 | (6 + 248) << 8);
  for (uint8_t o : {uint8_t{3}, uint8_t{5}, uint8_t{6}, static_cast<uint8_t>(d.size() / 8)}) s.b.push_back(o);
  s.b.insert(s.b.end(), d.begin(), d.begin() + 248);
  s.w(5 | 0x20 | (2 + 253) << 8);
  s.b.insert(s.b.end(), d.begin() + 248, d.end());
  s.b.push_back(0);
  // 511 octets at 38400 baud: 26572 ticks.
  s.time(8191).time(8191);
  const uint64_t clock0 = p->line_clock;
  ASSERT_TRUE(feed(s));
  stream_t rest;
  rest.time(8191).time(1999).quiet(100).data(6, 3, 5, k_npdu).time(300).quiet(100);
  ASSERT_TRUE(feed(rest));
  ASSERT_EQ(g_got.size(), 2u);
  EXPECT_EQ(g_got[0].npdu, d);
  EXPECT_EQ(g_got[1].npdu, k_npdu);
  EXPECT_FALSE(p->failed);
  // The line clock moved by every tick told (and at most 24 per buffer to follow the host).
  const uint64_t told = 100 + 3 * 8191 + 1999 + 100 + 300 + 100;
  EXPECT_NEAR(static_cast<double>(p->line_clock - clock0), static_cast<double>(told), 3 * 24);

  // A six-octet frame cannot last 8300 ticks.
  stream_t bad;
  bad.quiet(100).data(6, 3, 5, k_npdu).time(300).time(8000);
  CaptureStdout();
  EXPECT_FALSE(feed(bad));
  EXPECT_NE(GetCapturedStdout().find("[ERROR]mstp_read_cb: invalid msg_type(0) on new frame\r\n"), std::string::npos);
  EXPECT_TRUE(p->failed);
}

}  // namespace
