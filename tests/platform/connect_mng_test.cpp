// Management socket: what a handler did decides the connection's fate, late
// replies from other threads, the bound on waiting for one, and idling.
#include "platform/connect_mng.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "mgmt_test_util.h"

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new MgmtEnv);

enum class mode_t { Reply, Keep, DropSayReplied, SayRepliedWithoutReply, ReplyThenDrop };
mode_t g_mode = mode_t::Reply;
connect_info_t *g_kept = nullptr;
int g_calls = 0;

uint8_t *_dup(const void *p, size_t n) {
  auto *b = static_cast<uint8_t *>(malloc(n));
  memcpy(b, p, n);
  return b;
}

int test_handler(connect_info_t *conn) noexcept {
  ++g_calls;
  switch (g_mode) {
    case mode_t::Reply:  // the request's own buffer is the reply
      return connect_mng_echo(conn) == 0;
    case mode_t::Keep:
      g_kept = conn;
      return 0;
    case mode_t::DropSayReplied:
      connect_mng_drop(conn);
      return 1;
    case mode_t::SayRepliedWithoutReply:
      g_kept = conn;
      return 1;
    case mode_t::ReplyThenDrop:
      (void)connect_mng_echo(conn);
      connect_mng_drop(conn);
      return 1;
  }
  return 0;
}

// Sends the late reply "late" to the kept connection; its result.
int _late_echo() {
  g_kept->data = _dup("late", 4);
  g_kept->len = 4;
  return connect_mng_echo(g_kept);
}

const std::vector<uint8_t> k_req = {'r', 'e', 'q'};

class ConnectMng : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(connect_mng_init(), 0);
    ASSERT_EQ(connect_mng_register(CONNECT_MNG_SERVICE_BIN, test_handler), 0);
    g_mode = mode_t::Reply;
    g_kept = nullptr;
    g_calls = 0;
  }
  void TearDown() override {
    connect_mng_exit();
    mgmt_pump();
    EXPECT_EQ(el_watch_count(el_default()), 0u);
    EXPECT_EQ(tw_timer_count(tw_default()), 0u);
  }
};

TEST_F(ConnectMng, LateReplyFromAnotherThreadThenTheNextRequest) {
  MgmtClient c;
  g_mode = mode_t::Keep;
  c.send_frame(CONNECT_MNG_SERVICE_BIN, k_req);
  ASSERT_NE(g_kept, nullptr);
  // A second request is not read while the first waits for its reply.
  g_mode = mode_t::Reply;
  c.send_frame(CONNECT_MNG_SERVICE_BIN, {'n', 'e', 'x', 't'});
  mgmt_frame_t f;
  EXPECT_FALSE(c.reply(&f));
  EXPECT_EQ(g_calls, 1);

  int r = -1;
  std::thread t([&] { r = _late_echo(); });
  t.join();
  EXPECT_EQ(r, 0);
  ASSERT_TRUE(c.reply(&f));
  EXPECT_EQ(f.type, CONNECT_MNG_SERVICE_BIN);
  EXPECT_EQ(f.body, (std::vector<uint8_t>{'l', 'a', 't', 'e'}));
  ASSERT_TRUE(c.reply(&f));
  EXPECT_EQ(f.body, (std::vector<uint8_t>{'n', 'e', 'x', 't'}));
  EXPECT_FALSE(c.closed());
}

TEST_F(ConnectMng, WaitForALateReplyIsBoundedAndTheRecordOutlivesIt) {
  MgmtClient c;
  g_mode = mode_t::Keep;
  c.send_frame(CONNECT_MNG_SERVICE_BIN, k_req);
  ASSERT_NE(g_kept, nullptr);
  // The inactivity timeout does not apply while the reply is awaited.
  mgmt_advance_ms(CONNECT_MNG_DEFER_MS - TW_TICK_MS);
  EXPECT_FALSE(c.closed());
  EXPECT_EQ(connect_mng_count(), 1u);
  mgmt_advance_ms(TW_TICK_MS);
  EXPECT_TRUE(c.closed());
  EXPECT_EQ(connect_mng_count(), 0u);
  EXPECT_FALSE(connect_mng_awaits_reply(g_kept));
  // The owner's late reply finds the record and frees it.
  EXPECT_EQ(_late_echo(), -ENOTCONN);
}

connect_info_t *g_hung_up = nullptr;
void _on_hangup(connect_info_t *conn) noexcept {
  g_hung_up = conn;
  connect_mng_drop(conn);
}

// A connection waiting for its reply is still watched for its client's
// hang-up: the slot is free at once, and the owner hears of it. Only so
// many connections may wait at a time.
TEST_F(ConnectMng, WaitingConnectionsAreCappedAndFreedWhenTheirClientHangsUp) {
  g_mode = mode_t::Keep;
  g_hung_up = nullptr;
  std::vector<std::unique_ptr<MgmtClient>> clients;
  std::vector<connect_info_t *> kept;
  for (uint32_t i = 0; i < CONNECT_MNG_MAX_DEFERRED; ++i) {
    EXPECT_TRUE(connect_mng_may_defer());
    clients.push_back(std::make_unique<MgmtClient>());
    clients.back()->send_frame(CONNECT_MNG_SERVICE_BIN, k_req);
    kept.push_back(g_kept);
  }
  EXPECT_FALSE(connect_mng_may_defer());
  connect_mng_on_hangup(kept[0], _on_hangup);
  clients[0].reset();
  EXPECT_EQ(g_hung_up, kept[0]);
  EXPECT_EQ(connect_mng_count(), CONNECT_MNG_MAX_DEFERRED - 1);
  EXPECT_TRUE(connect_mng_may_defer());
  // Without a hook the owner learns it from its late reply.
  clients[1].reset();
  EXPECT_EQ(connect_mng_count(), CONNECT_MNG_MAX_DEFERRED - 2);
  g_kept = kept[1];
  EXPECT_EQ(_late_echo(), -ENOTCONN);
  // A half close is no hang-up: the reply still goes out.
  ASSERT_EQ(shutdown(clients[2]->fd(), SHUT_WR), 0);
  mgmt_pump();
  g_kept = kept[2];
  EXPECT_EQ(_late_echo(), 0);
  mgmt_frame_t f;
  EXPECT_TRUE(clients[2]->reply(&f));
  for (size_t i = 3; i < kept.size(); ++i) connect_mng_drop(kept[i]);
}

TEST_F(ConnectMng, OwnerMayDropAnExpiredWait) {
  MgmtClient c;
  g_mode = mode_t::Keep;
  c.send_frame(CONNECT_MNG_SERVICE_BIN, k_req);
  mgmt_advance_ms(CONNECT_MNG_DEFER_MS);
  EXPECT_TRUE(c.closed());
  EXPECT_EQ(connect_mng_drop(g_kept), 0);
}

TEST_F(ConnectMng, WhatTheHandlerDidCountsNotWhatItReturned) {
  {
    MgmtClient c;
    g_mode = mode_t::DropSayReplied;
    c.send_frame(CONNECT_MNG_SERVICE_BIN, k_req);
    EXPECT_TRUE(c.closed());
    EXPECT_EQ(connect_mng_count(), 0u);
  }
  {
    MgmtClient c;
    g_mode = mode_t::ReplyThenDrop;
    c.send_frame(CONNECT_MNG_SERVICE_BIN, k_req);
    mgmt_frame_t f;
    EXPECT_TRUE(c.reply(&f));
    EXPECT_EQ(f.body, k_req);
    EXPECT_TRUE(c.closed());
  }
  {
    // Claims a reply but gave none: the connection waits for the late one.
    MgmtClient c;
    g_mode = mode_t::SayRepliedWithoutReply;
    c.send_frame(CONNECT_MNG_SERVICE_BIN, k_req);
    ASSERT_NE(g_kept, nullptr);
    EXPECT_TRUE(connect_mng_awaits_reply(g_kept));
    EXPECT_EQ(_late_echo(), 0);
    mgmt_frame_t f;
    EXPECT_TRUE(c.reply(&f));
    EXPECT_EQ(connect_mng_echo(g_kept), -EINVAL);  // nothing is awaited any more
  }
}

TEST_F(ConnectMng, IdleConnectionIsDroppedAfter30s) {
  MgmtClient c;
  c.send_raw({0, 0, 0});  // part of a header restarts nothing
  mgmt_advance_ms(CONNECT_MNG_IDLE_MS - TW_TICK_MS);
  EXPECT_FALSE(c.closed());
  mgmt_advance_ms(TW_TICK_MS);
  EXPECT_TRUE(c.closed());
}

TEST_F(ConnectMng, ReplyRestartsTheIdleTimer) {
  MgmtClient c;
  mgmt_advance_ms(CONNECT_MNG_IDLE_MS / 2);
  c.send_frame(CONNECT_MNG_SERVICE_BIN, k_req);
  mgmt_frame_t f;
  ASSERT_TRUE(c.reply(&f));
  mgmt_advance_ms(CONNECT_MNG_IDLE_MS - TW_TICK_MS);
  EXPECT_FALSE(c.closed());
  mgmt_advance_ms(TW_TICK_MS);
  EXPECT_TRUE(c.closed());
}

TEST_F(ConnectMng, AcceptPausesWhileDescriptorsRunOutInsteadOfSpinning) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  const int lowest = dup(0);  // the client's socket takes this number, accept finds none left
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest) + 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  MgmtClient c;  // pumps: a spinning accept handler would never let the loop go idle
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  c.send_frame(CONNECT_MNG_SERVICE_BIN, k_req);
  mgmt_frame_t f;
  EXPECT_FALSE(c.reply(&f));
  EXPECT_EQ(connect_mng_count(), 0u);
  mgmt_advance_ms(CONNECT_MNG_ACCEPT_PAUSE_MS);
  ASSERT_TRUE(c.reply(&f));
  EXPECT_EQ(f.body, k_req);
}

TEST_F(ConnectMng, ReplyLargerThanTheSocketBufferIsFinishedLater) {
  MgmtClient c;
  std::vector<uint8_t> big(CONNECT_MNG_MAX_BODY);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  c.send_frame(CONNECT_MNG_SERVICE_BIN, big);
  mgmt_frame_t f;
  ASSERT_TRUE(c.reply(&f));
  EXPECT_EQ(f.body, big);
  c.send_frame(CONNECT_MNG_SERVICE_BIN, k_req);
  ASSERT_TRUE(c.reply(&f));
  EXPECT_EQ(f.body, k_req);
}

TEST_F(ConnectMng, ClientThatStopsReadingIsDroppedAfter30s) {
  MgmtClient c;
  c.send_frame(CONNECT_MNG_SERVICE_BIN, std::vector<uint8_t>(CONNECT_MNG_MAX_BODY, 0x5A));
  EXPECT_EQ(connect_mng_count(), 1u);
  mgmt_advance_ms(CONNECT_MNG_IDLE_MS - TW_TICK_MS);
  EXPECT_EQ(connect_mng_count(), 1u);
  mgmt_advance_ms(TW_TICK_MS);
  EXPECT_EQ(connect_mng_count(), 0u);
}

TEST_F(ConnectMng, TypeUnregisteredWhileItsBodyArrivesClosesTheConnection) {
  MgmtClient c;
  std::vector<uint8_t> head = MgmtClient::header(CONNECT_MNG_SERVICE_BIN, 3);
  head.push_back('r');
  c.send_raw(head);
  ASSERT_EQ(connect_mng_unregister(CONNECT_MNG_SERVICE_BIN), 0);
  c.send_raw({'e', 'q'});
  EXPECT_TRUE(c.closed());
  EXPECT_EQ(g_calls, 0);
  EXPECT_EQ(connect_mng_count(), 0u);
}

TEST_F(ConnectMng, RegistrationRules) {
  EXPECT_EQ(connect_mng_register(2, test_handler), -EINVAL);
  EXPECT_EQ(connect_mng_register(0, nullptr), -EINVAL);
  EXPECT_EQ(connect_mng_register(CONNECT_MNG_SERVICE_BIN, test_handler), -1);
  EXPECT_EQ(connect_mng_unregister(7), -EINVAL);
  EXPECT_EQ(connect_mng_drop(nullptr), -EINVAL);
  EXPECT_EQ(connect_mng_init(), 0);  // already inited
}

}  // namespace
