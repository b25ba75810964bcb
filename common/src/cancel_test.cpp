#include "vorn_common/cancel.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace {

using vorn_common::CancelToken;

// Waits on the token's descriptors as a user of it does; true once woken.
bool woken_within(const CancelToken& token, int ms) {
  std::vector<pollfd> fds;
  token.poll_fds(fds);
  return ::poll(fds.data(), fds.size(), ms) > 0;
}

struct Pair {
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~Pair() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void close_peer() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

// A peer that sends more bytes, or shuts only its sending side down, still
// waits for its answer; one that closes the connection has gone.
TEST(CancelToken, AConnectionIsGoneOnlyWhenItsPeerClosesIt) {
  Pair p;
  auto token = CancelToken::child(nullptr, p.fds[0]);
  EXPECT_FALSE(token->cancelled());
  ASSERT_EQ(::write(p.fds[1], "more", 4), 4);
  ASSERT_EQ(::shutdown(p.fds[1], SHUT_WR), 0);
  EXPECT_FALSE(woken_within(*token, 50));
  EXPECT_FALSE(token->cancelled());
  p.close_peer();
  EXPECT_TRUE(woken_within(*token, 5000));
  EXPECT_TRUE(token->cancelled());
  token->forget_connection();
  EXPECT_FALSE(token->cancelled());
}

// Cancelling a token wakes the waiters of its children, from another thread.
TEST(CancelToken, ACancelledParentCancelsItsChildren) {
  auto parent = CancelToken::make();
  ASSERT_TRUE(parent);
  Pair p;
  auto child = CancelToken::child(*parent, p.fds[0]);
  EXPECT_FALSE(child->cancelled());
  EXPECT_FALSE(woken_within(*child, 20));
  std::thread canceller([&] { (*parent)->cancel(); });
  EXPECT_TRUE(woken_within(*child, 5000));
  canceller.join();
  EXPECT_TRUE(child->cancelled());
  EXPECT_TRUE((*parent)->cancelled());
  (*parent)->cancel();  // again: nothing changes
  EXPECT_TRUE(child->cancelled());
}

TEST(CancelToken, AScopeSetsTheThreadsCurrentToken) {
  auto token = CancelToken::child(nullptr, -1);
  EXPECT_EQ(CancelToken::current(), nullptr);
  {
    const CancelToken::Scope scope(token.get());
    EXPECT_EQ(CancelToken::current(), token.get());
    std::thread([] { EXPECT_EQ(CancelToken::current(), nullptr); }).join();
  }
  EXPECT_EQ(CancelToken::current(), nullptr);
}

}  // namespace
