// The generic task operations refuse what no transport may see: no task, a
// word the codec refuses, a write without (enough) data.
#include "gateway/mbtask.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

struct fake_t {
  mbmaster_task_t head;
  int queued = 0;
  size_t data_len = 0;
};

int fake_queue(mbmaster_task_t *t, mbmaster_req_t, std::span<const uint8_t> data) noexcept {
  auto *f = reinterpret_cast<fake_t *>(t);
  f->queued++;
  f->data_len = data.size();
  return 0;
}
bool fake_cancel(mbmaster_task_t *) noexcept { return false; }
void fake_destroy(mbmaster_task_t *) noexcept {}
constexpr mbmaster_task_ops_t k_fake_ops = {fake_queue, fake_cancel, fake_destroy};

TEST(MbtaskQueue, RefusesBeforeTheTransport) {
  fake_t f;
  f.head.ops = &k_fake_ops;
  const uint8_t data[4] = {1, 2, 3, 4};
  struct Case {
    const char *name;
    mbmaster_task_t *task;
    mbmaster_req_t req;
    const uint8_t *data;
    uint32_t len;
    int want;
    size_t passed;  // data octets the transport sees
  } cases[] = {
      {"no task", nullptr, mbpdu_req_read(true, true, 0, 1), nullptr, 0, -EINVAL, 0},
      {"126 registers", &f.head, mbpdu_req_read(true, true, 0, 126), nullptr, 0, -128, 0},
      {"a read needs no data", &f.head, mbpdu_req_read(true, true, 0, 125), nullptr, 0, 0, 0},
      {"a write without data", &f.head, mbpdu_req_write(true, 0, 0), nullptr, 0, -EINVAL, 0},
      {"two registers of three octets", &f.head, mbpdu_req_write(true, 0, 2), data, 3, -EINVAL, 0},
      {"two registers", &f.head, mbpdu_req_write(true, 0, 2), data, 4, 0, 4},
      {"a coil of one octet", &f.head, mbpdu_req_write(false, 0, 0), data, 4, 0, 1},
      {"raw without data", &f.head, mbpdu_req_raw(0x11, 0), nullptr, 0, 0, 0},
      {"raw short of data", &f.head, mbpdu_req_raw(0x11, 5), data, 4, -EINVAL, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    f.queued = 0;
    f.data_len = 0;
    EXPECT_EQ(mbmaster_task_queue(c.task, c.req, c.data, c.len), c.want);
    EXPECT_EQ(f.queued, c.want == 0 ? 1 : 0);
    EXPECT_EQ(f.data_len, c.passed);
  }
  EXPECT_EQ(mbmaster_task_get_type(nullptr), -EINVAL);
  EXPECT_EQ(mbmaster_task_get_last_req(nullptr), 0u);
}

}  // namespace
