// Binary service: raw memory requests against exposed ranges, and what
// lies outside them.
#include "platform/bin_service.h"

#include <gtest/gtest.h>

#include <cstring>

#include "mgmt_test_util.h"

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new MgmtEnv);

constexpr uint32_t k_base = 0x20000000;
uint8_t g_mem[64];
uint8_t g_ro[8] = {1, 2, 3, 4, 5, 6, 7, 8};
constexpr uint32_t k_ro_base = 0xFFFFFFF8;  // the last 8 addresses

void _be32(std::vector<uint8_t> *v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v->push_back(static_cast<uint8_t>(x >> s));
}

std::vector<uint8_t> _read_req(uint32_t addr, uint32_t size, uint32_t guard = bin_service_raw_guard()) {
  std::vector<uint8_t> v;
  _be32(&v, 1);
  _be32(&v, guard);
  _be32(&v, addr);
  _be32(&v, size);
  return v;
}

std::vector<uint8_t> _write_req(uint32_t addr, const std::vector<uint8_t> &data) {
  std::vector<uint8_t> v;
  _be32(&v, 2);
  _be32(&v, bin_service_raw_guard());
  _be32(&v, addr);
  v.insert(v.end(), data.begin(), data.end());
  return v;
}

class BinService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(connect_mng_init(), 0);
    ASSERT_EQ(bin_service_init(), 0);
    ASSERT_EQ(bin_service_expose(k_base, g_mem, sizeof g_mem, true), 0);
    ASSERT_EQ(bin_service_expose(k_ro_base, g_ro, sizeof g_ro, false), 0);
    for (size_t i = 0; i < sizeof g_mem; ++i) g_mem[i] = static_cast<uint8_t>(i);
  }
  void TearDown() override {
    bin_service_unexpose(k_base);
    bin_service_unexpose(k_ro_base);
    bin_service_exit();
    connect_mng_exit();
    mgmt_pump();
    EXPECT_EQ(el_watch_count(el_default()), 0u);
  }
};

TEST_F(BinService, ReadAndWriteInsideExposedRanges) {
  MgmtClient c;
  mgmt_frame_t f;
  c.send_frame(CONNECT_MNG_SERVICE_BIN, _read_req(k_base + 60, 4));
  ASSERT_TRUE(c.reply(&f));
  EXPECT_EQ(f.body, (std::vector<uint8_t>{60, 61, 62, 63}));
  c.send_frame(CONNECT_MNG_SERVICE_BIN, _write_req(k_base + 1, {0xAA, 0xBB}));
  ASSERT_TRUE(c.reply(&f));
  EXPECT_TRUE(f.body.empty());
  EXPECT_EQ(g_mem[1], 0xAA);
  EXPECT_EQ(g_mem[2], 0xBB);
  EXPECT_EQ(g_mem[3], 3);
  c.send_frame(CONNECT_MNG_SERVICE_BIN, _read_req(k_ro_base, 8));
  ASSERT_TRUE(c.reply(&f));
  EXPECT_EQ(f.body, std::vector<uint8_t>(g_ro, g_ro + 8));
  EXPECT_FALSE(c.closed());
}

TEST_F(BinService, RangesOutsideAreRefused) {
  const struct {
    const char *what;
    std::vector<uint8_t> body;
  } cases[] = {
      {"one past the end", _read_req(k_base + 61, 4)},
      {"before the start", _read_req(k_base - 1, 2)},
      {"larger than the range", _read_req(k_base, 65)},
      {"wraps the address space", _read_req(k_ro_base + 4, 16)},
      {"write to a read-only range", _write_req(k_ro_base, {0})},
      {"write past the end", _write_req(k_base + 63, {0, 0})},
      {"wrong guard", _read_req(k_base, 4, bin_service_raw_guard() ^ 1)},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.what);
    MgmtClient c;
    c.send_frame(CONNECT_MNG_SERVICE_BIN, tc.body);
    EXPECT_TRUE(c.closed());
  }
  EXPECT_EQ(g_mem[63], 63);
  EXPECT_EQ(g_ro[0], 1);
}

TEST_F(BinService, ExposeChecksItsRange) {
  EXPECT_EQ(bin_service_expose(0xFFFFFFFF, g_mem, 2, false), -EINVAL);
  EXPECT_EQ(bin_service_expose(0, g_mem, 0, false), -EINVAL);
  EXPECT_EQ(bin_service_expose(0, nullptr, 1, false), -EINVAL);
}

TEST_F(BinService, CodeRegistration) {
  EXPECT_EQ(bin_service_register(5, [](connect_info_t *, std::span<const uint8_t>) noexcept { return 0; }), -EINVAL);
  EXPECT_EQ(bin_service_register(0, [](connect_info_t *, std::span<const uint8_t>) noexcept { return 0; }), -1);
  EXPECT_EQ(bin_service_init(), 0);  // a second call
}

}  // namespace
