#include "net/runtime.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "log/logger.h"

namespace veilgate::net {
namespace {

namespace asio = boost::asio;

// The log's writes as they were made: the logger writes into a sequenced
// packet socket, which keeps every write(2) a message of its own.
class LogWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_), 0);
    log::SetMinLevel(log::Level::Info);
    log::SetSourceLocations(false);
    log::SetColor(false);
    log::SetOutputFdForTest(fds_[1]);
  }
  void TearDown() override {
    log::SetOutputFdForTest(STDERR_FILENO);
    log::SetMinLevel(log::Level::Debug);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

  // The next write, or empty when none comes within five seconds.
  std::string NextWrite() {
    pollfd p{fds_[0], POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return {};
    std::string msg(64 * 1024, '\0');
    const ssize_t n = ::recv(fds_[0], msg.data(), msg.size(), 0);
    msg.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return msg;
  }

  // The text after the time stamp of each line of one write.
  static std::vector<std::string> LinesOf(const std::string& write) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < write.size()) {
      size_t end = write.find('\n', start);
      if (end == std::string::npos) end = write.size();
      const std::string line = write.substr(start, end - start);
      const size_t space = line.find(' ');
      lines.push_back(space == std::string::npos ? line : line.substr(space + 1));
      start = end + 1;
    }
    return lines;
  }

  int fds_[2] = {-1, -1};
  log::Logger log_;
};

TEST_F(LogWrites, HandlersReadyTogetherWriteTheirLinesOnceInOrderBeforeTheLoopWaits) {
  Runtime rt(1);
  rt.Start();
  constexpr int kLines = 20;
  asio::post(rt.GetLoops()[0], [this, &rt] {
    for (int i = 0; i < kLines; ++i)
      asio::post(rt.GetLoops()[0], [this, i] { VG_INFO(log_, "tick", log::kv("seq", i)); });
  });
  std::vector<std::string> want;
  for (int i = 0; i < kLines; ++i) want.push_back("INF > tick seq=" + std::to_string(i));
  EXPECT_EQ(LinesOf(NextWrite()), want);

  // A line of a loop that then has nothing to do is not held back.
  asio::post(rt.GetLoops()[0], [this] { VG_INFO(log_, "alone"); });
  EXPECT_EQ(LinesOf(NextWrite()), std::vector<std::string>{"INF > alone"});
  rt.Stop();
}

TEST_F(LogWrites, BusyLoopsWriteWholeLinesInTheirOrderOneWriteARound) {
  // Each loop works in rounds: a round's handler makes ten handlers ready
  // at once, each logging one line, and the last starts the next round.
  // The loops run side by side. The rounds outlive the loops.
  constexpr int kRounds = 50;
  constexpr int kPerRound = 10;
  std::vector<std::function<void(int)>> rounds(2);
  Runtime rt(2);
  for (size_t l = 0; l < 2; ++l) {
    asio::io_context& loop = rt.GetLoops()[l];
    rounds[l] = [this, &loop, &rounds, l](int r) {
      for (int j = 0; j < kPerRound; ++j) {
        asio::post(loop, [this, &loop, &rounds, l, r, j] {
          const int seq = r * kPerRound + j;
          VG_INFO(log_, "tick", log::kv("loop", static_cast<int>(l)), log::kv("seq", seq),
                  log::kv("pad", std::string(static_cast<size_t>(40 + 30 * seq % 200), 'p')));
          if (j + 1 == kPerRound && r + 1 < kRounds) asio::post(loop, [&rounds, l, r] { rounds[l](r + 1); });
        });
      }
    };
    asio::post(loop, [&rounds, l] { rounds[l](0); });
  }
  rt.Start();

  std::vector<int> next(2, 0);
  int writes = 0;
  int lines = 0;
  while (lines < 2 * kRounds * kPerRound) {
    const std::string w = NextWrite();
    ASSERT_FALSE(w.empty()) << "after " << lines << " lines";
    ASSERT_EQ(w.back(), '\n') << "a write ends with a whole line";
    ++writes;
    for (const std::string& line : LinesOf(w)) {
      ++lines;
      int loop = -1;
      int seq = -1;
      char pad[512] = {};
      ASSERT_EQ(std::sscanf(line.c_str(), "INF > tick loop=%d pad=%511s seq=%d", &loop, pad, &seq), 3)
          << line;
      ASSERT_TRUE(loop == 0 || loop == 1) << line;
      EXPECT_EQ(std::string(pad), std::string(static_cast<size_t>(40 + 30 * seq % 200), 'p')) << line;
      EXPECT_EQ(seq, next[static_cast<size_t>(loop)]) << line;
      next[static_cast<size_t>(loop)] = seq + 1;
    }
  }
  // A round's ten lines leave together (a full buffer may split one).
  EXPECT_LE(writes, 2 * kRounds * 2);
  rt.Stop();
}

}  // namespace
}  // namespace veilgate::net
