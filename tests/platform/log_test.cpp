#include "platform/log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

std::atomic<uint32_t> g_now{0};
uint32_t fake_clock() noexcept { return g_now.load(); }

// Three sites of their own: a warning, an error and an information line.
void warn_a(int i) { LOG_WARN(LOG_LVL_WARN, "a %d", i); }
void error_b(int i) { LOG_ERROR(LOG_LVL_WARN, "b %d", i); }
void info_c(int i) { LOG_INFO(LOG_LVL_INFO, "c %d", i); }

size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Callers log a failure and then return -errno: a line whose own write fails
// (standard output a pipe nobody reads) must not change it.
TEST(LogWrite, LeavesErrnoAsItFoundIt) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  void (*old_pipe)(int) = signal(SIGPIPE, SIG_IGN);
  fflush(stdout);
  const int saved_out = dup(STDOUT_FILENO);
  ASSERT_GE(saved_out, 0);
  ASSERT_EQ(dup2(fds[1], STDOUT_FILENO), STDOUT_FILENO);
  close(fds[1]);
  int after_line = 0, after_raw = 0;
  errno = ECONNREFUSED;
  LOG_ERROR(LOG_LVL_WARN, "connect failed(%s)", strerror(errno));
  after_line = errno;
  errno = ENOBUFS;
  log_raw("start failed(%d)\r\n", -1);
  after_raw = errno;
  dup2(saved_out, STDOUT_FILENO);
  close(saved_out);
  signal(SIGPIPE, old_pipe);
  EXPECT_EQ(after_line, ECONNREFUSED);
  EXPECT_EQ(after_raw, ENOBUFS);
}

class LogLimit : public testing::Test {
 protected:
  // The sites outlive a test: each test starts in fresh windows.
  void SetUp() override {
    g_now += 100 * LOG_SITE_WINDOW_MS;
    log_limit_set(true, fake_clock);
  }
  void TearDown() override {
    CaptureStdout();
    log_limit_set(false);  // prints what is still held back
    (void)GetCapturedStdout();
  }
};

TEST(LogLimitOff, EveryLinePrints) {
  CaptureStdout();
  for (int i = 0; i < 20; ++i) warn_a(i);
  EXPECT_EQ(count(GetCapturedStdout(), "[WARN]warn_a: a "), 20u);
}

TEST_F(LogLimit, ASiteHoldsBackBeyondItsBurstAndCountsAtItsNextWindow) {
  CaptureStdout();
  for (int i = 0; i < 25; ++i) warn_a(i);
  for (int i = 0; i < 3; ++i) error_b(i);
  for (int i = 0; i < 20; ++i) info_c(i);  // as limited as the others
  g_now += LOG_SITE_WINDOW_MS - 1;
  warn_a(20);  // still the first window: held
  g_now += 1;
  warn_a(21);
  info_c(20);
  auto lines = [](const char *head, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += head + std::to_string(i) + "\r\n";
    return s;
  };
  static_assert(LOG_SITE_BURST == 10);
  EXPECT_EQ(GetCapturedStdout(),
            lines("[WARN]warn_a: a ", 10) + lines("[ERROR]error_b: b ", 3) + lines("[INFO]info_c: c ", 10) +
                "[WARN]warn_a: held back 16 more lines like \"a %d\"\r\n[WARN]warn_a: a 21\r\n"
                "[INFO]info_c: held back 10 more lines like \"c %d\"\r\n[INFO]info_c: c 20\r\n");
}

TEST_F(LogLimit, FlushCountsSitesGoneQuietOnceTheirWindowEnded) {
  CaptureStdout();
  for (int i = 0; i < 13; ++i) error_b(i);
  g_now += LOG_SITE_WINDOW_MS / 2;
  log_flush_held();  // the window is still open
  EXPECT_EQ(count(GetCapturedStdout(), "held back"), 0u);
  CaptureStdout();
  g_now += LOG_SITE_WINDOW_MS / 2;
  log_flush_held();
  log_flush_held();  // once
  EXPECT_EQ(GetCapturedStdout(), "[ERROR]error_b: held back 3 more lines like \"b %d\"\r\n");
  CaptureStdout();
  error_b(99);  // a fresh window, nothing owed
  EXPECT_EQ(GetCapturedStdout(), "[ERROR]error_b: b 99\r\n");
}

TEST_F(LogLimit, ConcurrentCallersLoseNoCount) {
  constexpr int k_threads = 4, k_each = 2000;
  CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < k_threads; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < k_each; ++i) warn_a(i);
    });
  for (std::thread &t : threads) t.join();
  log_limit_set(false);  // the count of what was held back
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(count(out, "[WARN]warn_a: a "), size_t{LOG_SITE_BURST});
  EXPECT_NE(out.find("held back " + std::to_string(k_threads * k_each - LOG_SITE_BURST) +
                     " more lines like \"a %d\"\r\n"),
            std::string::npos)
      << out;
}

}  // namespace
