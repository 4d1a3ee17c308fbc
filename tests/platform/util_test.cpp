#include "platform/util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct ipv4_case {
  const char *text;
  bool with_port, with_prefix;
  uint16_t port_in;
  uint8_t prefix_in;
  bool ok;
  uint8_t a[4];
  uint16_t port;
  uint8_t prefix;
  const char *rest;  // what follows the parsed text
};

constexpr ipv4_case k_ipv4[] = {
    {"192.168.1.10/24:47808", true, true, 0, 0, true, {192, 168, 1, 10}, 47808, 24, ""},
    {"10.0.0.1", true, false, 0, 0, false, {}, 0, 0, nullptr},
    {"10.0.0.1", true, false, 47808, 0, true, {10, 0, 0, 1}, 47808, 0, ""},
    {"010.0.0.1", false, false, 0, 0, true, {8, 0, 0, 1}, 0, 0, ""},
    {"0x0A.0XfF.0.0", false, false, 0, 0, true, {10, 255, 0, 0}, 0, 0, ""},
    {"1.2.3.4:0xBAC0", true, false, 0, 0, true, {1, 2, 3, 4}, 47808, 0, ""},
    {"1.2.3.4:0272", true, false, 0, 0, true, {1, 2, 3, 4}, 186, 0, ""},
    {"1.2.3.4/032", false, true, 0, 0, true, {1, 2, 3, 4}, 0, 32, ""},  // the prefix is decimal
    {"1.2.3.4", false, true, 0, 32, true, {1, 2, 3, 4}, 0, 32, ""},
    {"1.2.3.4", false, true, 0, 33, false, {}, 0, 0, nullptr},
    {"1.2.3.4:8/24", true, true, 0, 16, true, {1, 2, 3, 4}, 8, 16, "/24"},  // prefix before port
    {"1.2.3.4:80", false, false, 0, 0, true, {1, 2, 3, 4}, 0, 0, ":80"},
    {"1.2.3.4/24", true, false, 5, 0, true, {1, 2, 3, 4}, 5, 0, "/24"},
    {"1.2.3.4x", false, false, 0, 0, true, {1, 2, 3, 4}, 0, 0, "x"},
    {"1.2.3.4/0x1", false, true, 0, 9, true, {1, 2, 3, 4}, 0, 0, "x1"},  // decimal: 0, then "x1"
    {"0.0.0.0", false, false, 0, 0, true, {0, 0, 0, 0}, 0, 0, ""},
    // Refused: range, shape, and what strtoul would have let through.
    {"256.0.0.1", false, false, 0, 0, false, {}, 0, 0, nullptr},
    {"0x100.0.0.1", false, false, 0, 0, false, {}, 0, 0, nullptr},
    {"0400.0.0.1", false, false, 0, 0, false, {}, 0, 0, nullptr},
    {"1.2.3", false, false, 0, 0, false, {}, 0, 0, nullptr},
    {"1..2.3", false, false, 0, 0, false, {}, 0, 0, nullptr},
    {"", false, false, 0, 0, false, {}, 0, 0, nullptr},
    {" 1.2.3.4", false, false, 0, 0, false, {}, 0, 0, nullptr},
    {"1. 2.3.4", false, false, 0, 0, false, {}, 0, 0, nullptr},
    {"-1.2.3.4", false, false, 0, 0, false, {}, 0, 0, nullptr},
    {"1.+2.3.4", false, false, 0, 0, false, {}, 0, 0, nullptr},
    {"08.1.1.1", false, false, 0, 0, false, {}, 0, 0, nullptr},
    {"0x.1.1.1", false, false, 0, 0, false, {}, 0, 0, nullptr},
    {"1.2.3.44444444444444444444", false, false, 0, 0, false, {}, 0, 0, nullptr},
    {"1.2.3.4/", false, true, 0, 0, false, {}, 0, 0, nullptr},
    {"1.2.3.4/33", false, true, 0, 0, false, {}, 0, 0, nullptr},
    {"1.2.3.4/ 3", false, true, 0, 0, false, {}, 0, 0, nullptr},
    {"1.2.3.4:", true, false, 1, 0, false, {}, 0, 0, nullptr},
    {"1.2.3.4:0", true, false, 1, 0, false, {}, 0, 0, nullptr},
    {"1.2.3.4:65536", true, false, 1, 0, false, {}, 0, 0, nullptr},
    {"1.2.3.4:-1", true, false, 1, 0, false, {}, 0, 0, nullptr},
    {"1.2.3.4: 80", true, false, 1, 0, false, {}, 0, 0, nullptr},
    {"1.2.3.4:+80", true, false, 1, 0, false, {}, 0, 0, nullptr},
    {"1.2.3.4:18446744073709551697", true, false, 1, 0, false, {}, 0, 0, nullptr},
};

TEST(Util, ParseIpv4Table) {
  for (const auto &c : k_ipv4) {
    SCOPED_TRACE(c.text);
    uint32_t addr = 0xDEADBEEF;
    uint16_t port = c.port_in;
    uint8_t prefix = c.prefix_in;
    const char *end = parse_ipv4(c.text, &addr, c.with_port ? &port : nullptr, c.with_prefix ? &prefix : nullptr);
    if (!c.ok) {
      EXPECT_EQ(end, nullptr);
      continue;
    }
    ASSERT_NE(end, nullptr);
    EXPECT_STREQ(end, c.rest);
    uint8_t got[4];
    memcpy(got, &addr, 4);  // network byte order: the text's order in memory
    EXPECT_EQ(memcmp(got, c.a, 4), 0);
    EXPECT_EQ(c.with_port ? port : 0, c.port);
    EXPECT_EQ(c.with_prefix ? prefix : 0, c.prefix);
  }
  EXPECT_EQ(parse_ipv4(nullptr, nullptr, nullptr, nullptr), nullptr);
  // Decimal only: leading zeros are decimal digits, a 0x prefix is refused.
  uint32_t addr = 0;
  uint16_t port = 0;
  const char *end = parse_ipv4("192.168.001.010:08080", &addr, &port, nullptr, true);
  ASSERT_NE(end, nullptr);
  EXPECT_STREQ(end, "");
  const uint8_t dec[4] = {192, 168, 1, 10};
  EXPECT_EQ(memcmp(&addr, dec, 4), 0);
  EXPECT_EQ(port, 8080);
  EXPECT_EQ(parse_ipv4("0x0a.0.0.1", &addr, nullptr, nullptr, true), nullptr);
  EXPECT_EQ(parse_ipv4("10.0.0.1:0x50", &addr, &port, nullptr, true), nullptr);
  // All outs are optional.
  EXPECT_NE(parse_ipv4("1.2.3.4", nullptr, nullptr, nullptr), nullptr);
}

TEST(Util, FloatToTextForms) {
  struct {
    float v;
    const char *want;
  } const cases[] = {
      {2.5f, "2.5000000e+00"},      {3.0f, "3"},
      {-3.0f, "-3"},                {0.0f, "0"},
      {-0.0f, "0"},                 {16777215.0f, "16777215"},
      {-16777215.0f, "-16777215"},  {16777216.0f, "1.6777216e+07"},
      {0.1f, "1.0000000e-01"},      {1e-40f, "0"},  // subnormal: nearer 0 than the smallest normal
      {-FLT_MAX, "-3.4028235e+38"}, {INFINITY, "1e309"},
      {-INFINITY, "-1e309"},        {NAN, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.want);
    char out[FLOAT_TEXT_SIZE];
    memset(out, 'X', sizeof out);
    EXPECT_EQ(float_to_text(out, c.v), static_cast<int>(strlen(c.want)));
    EXPECT_STREQ(out, c.want);
  }
}

TEST(Util, HexEncode) {
  const uint8_t in[] = {0x00, 0xAB, 0x7F, 0x10};
  char out[9];
  EXPECT_EQ(hex_encode(out, in, 4), 8u);
  EXPECT_STREQ(out, "00ab7f10");
  EXPECT_EQ(hex_encode(out, in, 0), 0u);
  EXPECT_STREQ(out, "");
}

TEST(Util, TextRingLimitsAndWrap) {
  EXPECT_EQ(text_ring_alloc(0), nullptr);
  EXPECT_EQ(text_ring_alloc(257), nullptr);
  // Blocks that do not divide the ring never cross its end.
  std::vector<char *> blocks;
  for (int i = 0; i < 100; ++i) blocks.push_back(text_ring_alloc(200));
  char *base = *std::min_element(blocks.begin(), blocks.end());
  for (char *p : blocks) EXPECT_LE(p + 200, base + TEXT_RING_SIZE);
}

TEST(Util, TextRingBlockSurvivesMostOfARound) {
  char *keep = text_ring_alloc(256);
  ASSERT_NE(keep, nullptr);
  memset(keep, 'k', 255);
  std::mt19937 rng(3);
  size_t handed = 0;
  for (;;) {
    size_t n = 1 + rng() % 256;
    if (handed + n > TEXT_RING_SIZE - 512) break;
    memset(text_ring_alloc(n), 'o', n - 1);
    handed += n;
  }
  EXPECT_EQ(std::string(keep, 255), std::string(255, 'k'));
}

TEST(Util, TextRingExactRound) {
  // After one wrap, blocks of 256 bytes sit on multiples of 256.
  for (int i = 0; i < 33; ++i) ASSERT_NE(text_ring_alloc(256), nullptr);
  // 32 blocks of 256 bytes fill the ring exactly: the 33rd reuses the first.
  char *first = text_ring_alloc(256);
  ASSERT_NE(first, nullptr);
  char *last = nullptr;
  for (int i = 1; i < 32; ++i) {
    last = text_ring_alloc(256);
    EXPECT_NE(last, first);
  }
  EXPECT_EQ(text_ring_alloc(256), first);
}

// Drives memmem_inc over a stream cut into pieces; returns the stream offset
// of the first full match or -1.
long stream_search(const std::string &stream, const std::vector<size_t> &cuts, const std::string &needle) {
  size_t pre = 0, start = 0;
  for (size_t k = 0; k <= cuts.size(); ++k) {
    const size_t end = k < cuts.size() ? cuts[k] : stream.size();
    const size_t len = end - start;
    const ptrdiff_t r = memmem_inc(stream.data() + start, len, needle.data(), needle.size(), pre);
    EXPECT_NE(r, MEMMEM_INC_ERROR);
    EXPECT_GE(r, -static_cast<ptrdiff_t>(pre));
    EXPECT_LE(r, static_cast<ptrdiff_t>(len));
    if (r + static_cast<ptrdiff_t>(needle.size()) <= static_cast<ptrdiff_t>(len)) return static_cast<long>(start) + r;
    pre = static_cast<size_t>(static_cast<ptrdiff_t>(len) - r);
    start = end;
  }
  return -1;
}

TEST(Util, MemmemIncAcrossPieces) {
  // The needle's first three bytes ended the previous piece.
  EXPECT_EQ(memmem_inc("Dxyz", 4, "ABCD", 4, 3), -3);
  // A partial match at the end hands on its length.
  EXPECT_EQ(memmem_inc("xxAB", 4, "ABC", 3, 0), 2);
  // The carried match fails, a shorter border of it succeeds: "AA" + "AB".
  EXPECT_EQ(memmem_inc("AB", 2, "AAB", 3, 2), -1);
  // A carried match that goes on past a short piece.
  EXPECT_EQ(memmem_inc("CD", 2, "ABCDEF", 6, 2), -2);
  EXPECT_EQ(memmem_inc("", 0, "ABC", 3, 1), -1);
  EXPECT_EQ(memmem_inc("xyz", 3, "ABC", 3, 0), 3);
  EXPECT_EQ(memmem_inc("xyz", 3, "ABC", 3, 2), 3);

  std::mt19937 rng(99);
  for (const char *needle : {"aab", "abab", "aaaa", "abcab", "b"}) {
    for (int round = 0; round < 300; ++round) {
      std::string s;
      const size_t len = rng() % 40;
      for (size_t i = 0; i < len; ++i) s += static_cast<char>('a' + rng() % 3);
      std::vector<size_t> cuts;
      for (size_t i = 1; i < len; ++i)
        if (rng() % 3 == 0) cuts.push_back(i);
      if (rng() % 4 == 0 && !cuts.empty()) cuts.push_back(cuts.back());  // an empty piece
      SCOPED_TRACE(std::string(needle) + " in " + s);
      const size_t want = s.find(needle);
      EXPECT_EQ(stream_search(s, cuts, needle), want == std::string::npos ? -1 : static_cast<long>(want));
    }
  }
}

TEST(Util, MemmemIncRefusesBadArguments) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(memmem_inc("abcd", 4, "abcd", 4, 4), MEMMEM_INC_ERROR);
  EXPECT_EQ(memmem_inc("abcd", 4, "", 0, 0), MEMMEM_INC_ERROR);
  EXPECT_EQ(memmem_inc(nullptr, 0, "ab", 2, 0), MEMMEM_INC_ERROR);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[ERROR]memmem_inc: prematched(4) >= needlelen(4)\r\n"
            "[ERROR]memmem_inc: prematched(0) >= needlelen(0)\r\n"
            "[ERROR]memmem_inc: null argument\r\n");
}

TEST(Util, AdaptiveIntervalTable) {
  struct {
    uint32_t c, e, lo, hi, s;
    uint16_t want;
  } const cases[] = {
      {10, 0, 1, 100, 1, 12},               // 10 + ceil(100 / 90)
      {100, 50, 1, 100, 5, 100},            // already at the maximum
      {99, 0, 1, 100, 1, 100},              // the step would pass the maximum
      {50, 200, 1, 100, 10, 40},            // d = (200 - 100) * 10 / 100
      {10, 200, 1, 100, 10, 1},             // d passes the minimum
      {0, 0, 5, 100, 1, 7},                 // below the minimum: from 5, + ceil(100 / 95)
      {5, 0, 0, 0, 1, 1},                   // maximum 0 counts as 1
      {180, 30, 6, 180, 90, 180},           // route discovery's use
      {60, 10, 6, 180, 30, 103},            // 60 + ceil(170 * 30 / 120)
      {0, 0, 0, 100, 65536, 100},           // u of 65536 does not wrap to 0
      {0, 0, 0, 65535, 0xFFFFFFFF, 65535},  // 65535 * (2^32 - 1) needs 64 bits
      {100, 0xFFFFFFFF, 1, 100, 0xFFFFFFFF, 1},
      {70000, 0, 1, 100000, 1, 65535},      // a maximum above 16 bits is taken as 65535
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.c << " " << c.e << " " << c.lo << " " << c.hi << " " << c.s);
    EXPECT_EQ(adaptive_interval(c.c, c.e, c.lo, c.hi, c.s), c.want);
  }
}

TEST(Util, RandomArguments) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(get_random(nullptr, 0), 0);
  EXPECT_EQ(get_random(nullptr, 1), -22);
  EXPECT_EQ(get_random_buf(nullptr, 1), -22);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "get_random: null argument\r\nget_random_buf: null argument\r\n");
}

TEST(Util, RandomBufServesEachByteOnce) {
  // Draws through the cache (small, across a refill, and direct) never repeat
  // a run of 16 bytes, as a cache that hands bytes out twice would.
  std::vector<uint8_t> all;
  for (size_t n : {1u, 50u, 100u, 127u, 128u, 300u, 40u, 40u, 40u}) {
    std::vector<uint8_t> b(n);
    ASSERT_EQ(get_random_buf(b.data(), n), 0);
    all.insert(all.end(), b.begin(), b.end());
  }
  std::vector<std::string> runs;
  for (size_t i = 0; i + 16 <= all.size(); ++i) runs.emplace_back(reinterpret_cast<char *>(&all[i]), 16);
  std::sort(runs.begin(), runs.end());
  EXPECT_EQ(std::adjacent_find(runs.begin(), runs.end()), runs.end());
  uint8_t big[64] = {};
  ASSERT_EQ(get_random(big, sizeof big), 0);
  EXPECT_NE(std::count(big, big + 64, 0), 64);
}

TEST(Util, ClocksAreCoherent) {
  const uint64_t ns1 = current_mono_nanosecond();
  const uint32_t ms = current_mono_millisecond();
  const uint64_t ns2 = current_mono_nanosecond();
  EXPECT_GT(ns1, 0u);
  EXPECT_LE(ns1, ns2);
  EXPECT_GE(ms, static_cast<uint32_t>(ns1 / 1000000u));
  EXPECT_LE(ms, static_cast<uint32_t>(ns2 / 1000000u));
}

}  // namespace
