// Shared by the management socket tests: the default loop driven on the test
// thread with a driven timer wheel, and a non-blocking client that pumps the
// loop while it waits.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/connect_mng.h"
#include "platform/el.h"
#include "platform/tw.h"

// Runs loop passes until one runs nothing.
inline void mgmt_pump() {
  for (int i = 0; i < 1000; ++i)
    if (el_run_once(el_default(), 0) <= 0) return;
  ADD_FAILURE() << "loop never went idle";
}

// Advances the driven wheel by `ms` and runs what it queued.
inline void mgmt_advance_ms(uint64_t ms) {
  ASSERT_GE(tw_advance(tw_default(), static_cast<uint32_t>(ms / TW_TICK_MS)), 0);
  mgmt_pump();
}

// Default loop and a driven wheel for the whole test program.
class MgmtEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(el_init(el_default()), 0);
    ASSERT_EQ(tw_init_driven(tw_default(), el_default(), 1000), 0);
  }
  void TearDown() override {
    tw_exit(tw_default());
    el_exit(el_default());
  }
};

struct mgmt_frame_t {
  uint32_t type = 0;
  std::vector<uint8_t> body;
};

class MgmtClient {
 public:
  MgmtClient() {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const int n = snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "bacnet_server_%d", static_cast<int>(getpid()));
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr *>(&a),
                      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n)),
              0);
    mgmt_pump();
  }
  ~MgmtClient() {
    close(fd_);
    mgmt_pump();
  }
  MgmtClient(const MgmtClient &) = delete;
  MgmtClient &operator=(const MgmtClient &) = delete;

  void send_raw(const std::vector<uint8_t> &bytes) {
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    mgmt_pump();
  }
  void send_frame(uint32_t type, const std::vector<uint8_t> &body) {
    std::vector<uint8_t> b = header(type, static_cast<uint32_t>(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    send_raw(b);
  }
  static std::vector<uint8_t> header(uint32_t type, uint32_t len) {
    return {static_cast<uint8_t>(type >> 24), static_cast<uint8_t>(type >> 16), static_cast<uint8_t>(type >> 8),
            static_cast<uint8_t>(type),       static_cast<uint8_t>(len >> 24),  static_cast<uint8_t>(len >> 16),
            static_cast<uint8_t>(len >> 8),   static_cast<uint8_t>(len)};
  }

  // Whatever the daemon has sent so far (pumping first); sets closed() at end of stream.
  std::vector<uint8_t> drain() {
    mgmt_pump();
    std::vector<uint8_t> out;
    uint8_t buf[4096];
    for (;;) {
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        out.insert(out.end(), buf, buf + n);
        mgmt_pump();
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed_ = true;
      return out;
    }
  }
  // The next complete reply; false when none is there (yet).
  bool reply(mgmt_frame_t *f) {
    const std::vector<uint8_t> more = drain();
    pending_.insert(pending_.end(), more.begin(), more.end());
    if (pending_.size() < 8) return false;
    const uint32_t len = uint32_t{pending_[4]} << 24 | uint32_t{pending_[5]} << 16 | uint32_t{pending_[6]} << 8 |
                         pending_[7];
    if (pending_.size() < 8 + len) return false;
    f->type = uint32_t{pending_[0]} << 24 | uint32_t{pending_[1]} << 16 | uint32_t{pending_[2]} << 8 | pending_[3];
    f->body.assign(pending_.begin() + 8, pending_.begin() + 8 + len);
    pending_.erase(pending_.begin(), pending_.begin() + 8 + len);
    return true;
  }
  bool closed() {
    if (!closed_) {
      const std::vector<uint8_t> more = drain();
      pending_.insert(pending_.end(), more.begin(), more.end());
    }
    return closed_;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::vector<uint8_t> pending_;
};
