// TCP client exchanges against loopback servers on the test thread, with the
// default loop and a driven timer wheel run by the test.
#include "platform/tcpconn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "platform/tcp_server_test_util.h"

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new MgmtEnv);

const uint32_t k_loopback = htonl(INADDR_LOOPBACK);

struct outcome_t {
  int calls = 0;
  int result = 99;
  tcpconn_t *conn = nullptr;
  bool destroy_in_cb = false;
  uint32_t rx_done_seen = 0;
};

void on_done(void *arg, int result) noexcept {
  auto *o = static_cast<outcome_t *>(arg);
  ++o->calls;
  o->result = result;
  o->rx_done_seen = tcpconn_get_rx_done(o->conn);
  if (o->destroy_in_cb) tcpconn_destroy(o->conn);
}

class Tcpconn : public ::testing::Test {
 protected:
  tcpconn_t *make(uint16_t port, uint32_t keepalive = 0) {
    conn_ = tcpconn_create(k_loopback, port, keepalive);
    out_.conn = conn_;
    tcpconn_setcb(conn_, on_done, &out_);
    return conn_;
  }
  void TearDown() override {
    if (conn_ && !out_.destroy_in_cb) tcpconn_destroy(conn_);
    mgmt_pump();
    EXPECT_EQ(el_watch_count(el_default()), 0u);
    EXPECT_EQ(tw_timer_count(tw_default()), 0u);
  }
  Server srv_;
  tcpconn_t *conn_ = nullptr;
  outcome_t out_;
  char rx_[16] = {};
};

TEST_F(Tcpconn, RequestAndAnswer) {
  make(srv_.port());
  ASSERT_EQ(tcpconn_sndrcv(conn_, "ping", 4, rx_, 4, sizeof rx_, 1000), 0);
  EXPECT_TRUE(tcpconn_is_busy(conn_));
  const int s = srv_.accept_one();
  ASSERT_GE(s, 0);
  EXPECT_EQ(Server::read_some(s), "ping");
  EXPECT_EQ(out_.calls, 0);
  Server::write(s, "pong");
  EXPECT_EQ(out_.calls, 1);
  EXPECT_EQ(out_.result, TCPCONN_DONE);
  EXPECT_EQ(std::string(rx_, 4), "pong");
  EXPECT_EQ(tcpconn_get_rx_done(conn_), 4u);
  EXPECT_EQ(tcpconn_get_tx_done(conn_), 4u);
  EXPECT_TRUE(tcpconn_is_new_connect(conn_));
  EXPECT_TRUE(tcpconn_is_connected(conn_));
  EXPECT_FALSE(tcpconn_is_busy(conn_));
  // The socket is kept for the next exchange.
  ASSERT_EQ(tcpconn_sndrcv(conn_, "again", 5, rx_, 1, sizeof rx_, 1000), 0);
  EXPECT_FALSE(tcpconn_is_new_connect(conn_));
  EXPECT_EQ(Server::read_some(s), "again");
  Server::write(s, "!");
  EXPECT_EQ(out_.calls, 2);
  EXPECT_EQ(out_.result, TCPCONN_DONE);
}

TEST_F(Tcpconn, FirstByteEndsAWaitWithMinimumOne) {
  make(srv_.port());
  ASSERT_EQ(tcpconn_sndrcv(conn_, nullptr, 0, rx_, 1, sizeof rx_, 1000), 0);
  const int s = srv_.accept_one();
  Server::write(s, "x");
  EXPECT_EQ(out_.calls, 1);
  EXPECT_EQ(out_.result, TCPCONN_DONE);
  EXPECT_EQ(out_.rx_done_seen, 1u);
}

TEST_F(Tcpconn, WaitForTheServerToSpeak) {
  make(srv_.port());
  ASSERT_EQ(tcpconn_sndrcv(conn_, nullptr, 0, nullptr, 0, 0, 1000), 0);
  const int s = srv_.accept_one();
  EXPECT_EQ(out_.calls, 0);
  Server::write(s, "hello");
  EXPECT_EQ(out_.calls, 1);
  EXPECT_EQ(out_.result, TCPCONN_DONE);
}

TEST_F(Tcpconn, SecondExchangeWhileOneIsQueuedIsRefused) {
  make(srv_.port());
  ASSERT_EQ(tcpconn_sndrcv(conn_, "a", 1, rx_, 1, sizeof rx_, 1000), 0);
  EXPECT_EQ(tcpconn_sndrcv(conn_, "b", 1, rx_, 1, sizeof rx_, 1000), -EBUSY);
  const int s = srv_.accept_one();
  EXPECT_EQ(Server::read_some(s), "a");
  Server::write(s, "z");
  EXPECT_EQ(out_.calls, 1);
  EXPECT_EQ(out_.result, TCPCONN_DONE);
}

TEST_F(Tcpconn, NobodyListening) {
  uint16_t port;
  {
    Server gone;
    port = gone.port();
  }
  make(port);
  ASSERT_EQ(tcpconn_sndrcv(conn_, "a", 1, rx_, 1, sizeof rx_, 1000), 0);
  mgmt_pump();
  EXPECT_EQ(out_.calls, 1);
  EXPECT_EQ(out_.result, TCPCONN_CONNECT_ERROR);
}

TEST_F(Tcpconn, ServerClosesAfterTheRequest) {
  make(srv_.port());
  ASSERT_EQ(tcpconn_sndrcv(conn_, "a", 1, rx_, 1, sizeof rx_, 1000), 0);
  const int s = srv_.accept_one();
  EXPECT_EQ(Server::read_some(s), "a");
  srv_.close_conn(s);
  EXPECT_EQ(out_.calls, 1);
  EXPECT_EQ(out_.result, TCPCONN_CLOSED);
}

TEST_F(Tcpconn, AnswerFollowedAtOnceByACloseIsStillAnAnswer) {
  make(srv_.port());
  ASSERT_EQ(tcpconn_sndrcv(conn_, "a", 1, rx_, 3, sizeof rx_, 1000), 0);
  const int s = srv_.accept_one();
  EXPECT_EQ(Server::read_some(s), "a");
  ASSERT_EQ(send(s, "abc", 3, MSG_NOSIGNAL), 3);
  srv_.close_conn(s);  // data and FIN reach the client in one pass
  EXPECT_EQ(out_.calls, 1);
  EXPECT_EQ(out_.result, TCPCONN_DONE);
  EXPECT_EQ(out_.rx_done_seen, 3u);
}

TEST_F(Tcpconn, ZeroTimeoutExpiresOnTheNextPassAndResets) {
  make(srv_.port());
  ASSERT_EQ(tcpconn_sndrcv(conn_, "a", 1, nullptr, 0, 0, 1000), 0);
  const int s = srv_.accept_one();
  ASSERT_GE(s, 0);
  EXPECT_EQ(out_.calls, 1);
  ASSERT_EQ(tcpconn_sndrcv(conn_, nullptr, 0, rx_, 1, sizeof rx_, 0), 0);
  EXPECT_EQ(out_.calls, 1);
  mgmt_pump();
  EXPECT_EQ(out_.calls, 2);
  EXPECT_EQ(out_.result, TCPCONN_TIMEOUT);
  EXPECT_TRUE(tcpconn_is_closed(conn_));
  // The server sees the connection reset.
  EXPECT_EQ(Server::read_some(s), "a");
  char b;
  EXPECT_EQ(recv(s, &b, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
}

TEST_F(Tcpconn, LateAnswerIsNeverTakenForTheNextExchange) {
  make(srv_.port());
  ASSERT_EQ(tcpconn_sndrcv(conn_, "q1", 2, rx_, 2, sizeof rx_, 200), 0);
  const int s1 = srv_.accept_one();
  EXPECT_EQ(Server::read_some(s1), "q1");
  mgmt_advance_ms(150);
  EXPECT_EQ(out_.calls, 0);
  mgmt_advance_ms(50);
  EXPECT_EQ(out_.calls, 1);
  EXPECT_EQ(out_.result, TCPCONN_TIMEOUT);
  (void)send(s1, "a1", 2, MSG_NOSIGNAL);  // too late: the connection is gone
  ASSERT_EQ(tcpconn_sndrcv(conn_, "q2", 2, rx_, 2, sizeof rx_, 200), 0);
  EXPECT_TRUE(tcpconn_is_new_connect(conn_));
  const int s2 = srv_.accept_one();
  ASSERT_GE(s2, 0);
  EXPECT_EQ(Server::read_some(s2), "q2");
  Server::write(s2, "a2");
  EXPECT_EQ(out_.calls, 2);
  EXPECT_EQ(out_.result, TCPCONN_DONE);
  EXPECT_EQ(std::string(rx_, 2), "a2");
}

TEST_F(Tcpconn, AbortedExchangeNeverCallsBack) {
  make(srv_.port());
  ASSERT_EQ(tcpconn_sndrcv(conn_, "a", 1, rx_, 1, sizeof rx_, 200), 0);
  const int s = srv_.accept_one();
  EXPECT_EQ(Server::read_some(s), "a");
  tcpconn_abort(conn_);
  mgmt_advance_ms(400);
  EXPECT_EQ(out_.calls, 0);
  // A new exchange goes at once on the same socket.
  ASSERT_EQ(tcpconn_sndrcv(conn_, "b", 1, rx_, 1, sizeof rx_, 200), 0);
  EXPECT_EQ(Server::read_some(s), "b");
  Server::write(s, "B");
  EXPECT_EQ(out_.calls, 1);
  EXPECT_EQ(out_.result, TCPCONN_DONE);
}

TEST_F(Tcpconn, ResetClosesWithoutCallback) {
  make(srv_.port());
  ASSERT_EQ(tcpconn_sndrcv(conn_, "a", 1, rx_, 1, sizeof rx_, 200), 0);
  tcpconn_reset(conn_);
  EXPECT_TRUE(tcpconn_is_closed(conn_));
  EXPECT_FALSE(tcpconn_is_busy(conn_));
  mgmt_advance_ms(400);
  EXPECT_EQ(out_.calls, 0);
}

TEST_F(Tcpconn, KeepAliveIsClampedToWhatLinuxAccepts) {
  const struct {
    uint32_t given, used;
  } cases[] = {{0, 0}, {1, 3}, {3, 3}, {600, 600}, {32767, 32767}, {86400, 32767}, {100000, 32767}};
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.given);
    tcpconn_t *c = tcpconn_create(k_loopback, srv_.port(), tc.given);
    EXPECT_EQ(tcpconn_get_keepalive(c), tc.used);
    EXPECT_EQ(tcpconn_sndrcv(c, "k", 1, nullptr, 0, 0, 1000), 0);  // the socket options are taken
    tcpconn_destroy(c);
  }
}

TEST_F(Tcpconn, DestroyInsideItsOwnCallback) {
  make(srv_.port());
  out_.destroy_in_cb = true;
  ASSERT_EQ(tcpconn_sndrcv(conn_, "a", 1, nullptr, 0, 0, 1000), 0);
  mgmt_pump();  // sending alone completes it
  EXPECT_EQ(out_.calls, 1);
  EXPECT_EQ(out_.result, TCPCONN_DONE);
}

TEST_F(Tcpconn, DestroyFromAnotherThreadFreesOnTheLoop) {
  make(srv_.port());
  ASSERT_EQ(tcpconn_sndrcv(conn_, "a", 1, rx_, 1, sizeof rx_, 1000), 0);
  std::thread t([this] { tcpconn_destroy(conn_); });
  t.join();
  conn_ = nullptr;
  mgmt_pump();
  mgmt_advance_ms(2000);
  EXPECT_EQ(out_.calls, 0);
}

TEST_F(Tcpconn, ConnectAloneReportsTheConnection) {
  make(srv_.port());
  ASSERT_EQ(tcpconn_connect(conn_, 1000), 0);
  EXPECT_EQ(tcpconn_sndrcv(conn_, "a", 1, rx_, 1, sizeof rx_, 1000), -EBUSY);
  const int s = srv_.accept_one();
  ASSERT_GE(s, 0);
  EXPECT_EQ(out_.calls, 1);
  EXPECT_EQ(out_.result, TCPCONN_CONNECTED);
  EXPECT_TRUE(tcpconn_is_connected(conn_));
  EXPECT_FALSE(tcpconn_is_busy(conn_));
  // Connected already: reported through the loop, never from inside the call.
  ASSERT_EQ(tcpconn_connect(conn_, 1000), 0);
  EXPECT_EQ(out_.calls, 1);
  mgmt_pump();
  EXPECT_EQ(out_.calls, 2);
  EXPECT_EQ(out_.result, TCPCONN_CONNECTED);
  // The exchange that follows goes on the same socket.
  ASSERT_EQ(tcpconn_sndrcv(conn_, "q", 1, rx_, 1, sizeof rx_, 1000), 0);
  EXPECT_FALSE(tcpconn_is_new_connect(conn_));
  EXPECT_EQ(Server::read_some(s), "q");
  Server::write(s, "r");
  EXPECT_EQ(out_.calls, 3);
  EXPECT_EQ(out_.result, TCPCONN_DONE);
  EXPECT_EQ(srv_.accept_one(), -1);
}

TEST_F(Tcpconn, ConnectToNobodyFails) {
  uint16_t port;
  {
    Server gone;
    port = gone.port();
  }
  make(port);
  ASSERT_EQ(tcpconn_connect(conn_, 1000), 0);
  mgmt_pump();
  EXPECT_EQ(out_.calls, 1);
  EXPECT_EQ(out_.result, TCPCONN_CONNECT_ERROR);
}

TEST_F(Tcpconn, ConnectTimeoutIsItsOwnAndResets) {
  // A server whose accept queue is full never completes a connect.
  Server hole(0);
  hole.connect_filler();
  make(hole.port());
  ASSERT_EQ(tcpconn_connect(conn_, 300), 0);
  mgmt_advance_ms(250);
  EXPECT_EQ(out_.calls, 0);
  EXPECT_TRUE(tcpconn_is_connecting(conn_));
  mgmt_advance_ms(50);
  EXPECT_EQ(out_.calls, 1);
  EXPECT_EQ(out_.result, TCPCONN_CONNECT_TIMEOUT);
  EXPECT_TRUE(tcpconn_is_closed(conn_));
  // An exchange's own time-out stays -1.
  ASSERT_EQ(tcpconn_sndrcv(conn_, "a", 1, rx_, 1, sizeof rx_, 300), 0);
  mgmt_advance_ms(300);
  EXPECT_EQ(out_.calls, 2);
  EXPECT_EQ(out_.result, TCPCONN_TIMEOUT);
}

TEST_F(Tcpconn, BadArguments) {
  EXPECT_EQ(tcpconn_create(k_loopback, 0, 0), nullptr);
  make(srv_.port());
  EXPECT_EQ(tcpconn_sndrcv(conn_, nullptr, 1, rx_, 1, 1, 10), -EINVAL);
  EXPECT_EQ(tcpconn_sndrcv(conn_, "a", 1, nullptr, 0, 1, 10), -EINVAL);
  EXPECT_EQ(tcpconn_sndrcv(nullptr, "a", 1, rx_, 1, 1, 10), -EINVAL);
  EXPECT_EQ(tcpconn_connect(nullptr, 10), -EINVAL);
  EXPECT_TRUE(tcpconn_is_closed(conn_));
  EXPECT_FALSE(tcpconn_is_busy(nullptr));
  EXPECT_EQ(tcpconn_get_rx_done(nullptr), 0u);
}

}  // namespace
