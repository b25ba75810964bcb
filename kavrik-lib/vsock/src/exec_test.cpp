#include "kavrik/vsock/exec.hpp"

#include "kavrik/hypervisor/testsupport/standin_vm.hpp"

#include <vorn_common/processors.hpp>
#include <vorn_test_support/leftovers.hpp>
#include <vorn_test_support/temp_dir.hpp>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace kavrik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::StandinVm;

// Output written to the "standard" streams, as the options' writers see it.
struct Streams {
  std::string out, err;
  ExecOptions options() {
    ExecOptions o;
    o.out = [this](std::string_view t) { out += t; };
    o.err = [this](std::string_view t) { err += t; };
    return o;
  }
};

class VsockExec : public ::testing::Test {
 protected:
  void SetUp() override {
    vm_ = std::make_unique<StandinVm>(dir_.path() / "vm");
    auto pid = vm_->launch();
    ASSERT_TRUE(pid) << pid.error().display();
  }

  tl::expected<ExecResult, Error> run(std::vector<std::string> cmd, bool capture, ExecOptions options = {}) {
    return exec_in_guest(vm_->vsock_socket(), ExecRequest{std::move(cmd), {}, std::nullopt}, capture, options);
  }

  fs::path transcript(std::string_view bytes) {
    const fs::path p = dir_.path() / ("t" + std::to_string(++count_));
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  vorn_test_support::TempDir dir_{"kavrik_exec"};
  std::unique_ptr<StandinVm> vm_;
  int count_ = 0;
};

TEST_F(VsockExec, EchoHelloCapturedOrWrittenToStandardOutput) {
  auto captured = run({"echo", "hello"}, true);
  ASSERT_TRUE(captured) << captured.error().display();
  EXPECT_EQ(*captured, (ExecResult{0, "hello"}));

  Streams s;
  auto streamed = run({"echo", "hello"}, false, s.options());
  ASSERT_TRUE(streamed);
  EXPECT_EQ(*streamed, (ExecResult{0, ""}));
  EXPECT_EQ(s.out, "hello\n");

  // Without writers the lines reach the process's own standard output.
  const fs::path file = dir_.path() / "stdout";
  fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(fd, STDOUT_FILENO);
  auto real = run({"echo", "hello"}, false);
  ::dup2(saved, STDOUT_FILENO);
  ::close(fd);
  ::close(saved);
  ASSERT_TRUE(real);
  std::ifstream f(file);
  std::stringstream text;
  text << f.rdbuf();
  EXPECT_EQ(text.str(), "hello\n");
}

TEST_F(VsockExec, BuiltInCommands) {
  struct Case {
    std::vector<std::string> cmd;
    std::int32_t code;
    std::string output;
    std::string err;  // written to standard error when not capturing
  };
  const Case cases[] = {
      {{"true"}, 0, "", ""},
      {{"false"}, 1, "", ""},
      {{"exit", "42"}, 42, "", ""},
      {{"cat", "/etc/hostname"}, 0, "kavrik-guest", ""},
      {{"cat", "/etc/missing"}, 1, "", "cat: /etc/missing: No such file or directory\n"},
      {{"sh", "-c", "hostname 'web-1' && echo 'web-1' > /etc/hostname"}, 0, "", ""},
      {{"cat", "/etc/hostname"}, 0, "web-1", ""},
      {{"sh", "-c", "reboot"}, 127, "", "sh: only the naming and key scripts run here\n"},
      {{"frobnicate"}, 127, "", "frobnicate: command not found\n"},
      {{"ip", "-6", "-o", "addr", "show", "dev", "ovalnet", "scope", "global"},
       1,
       "",
       "Device \"ovalnet\" does not exist.\n"},
  };
  for (const auto& c : cases) {
    auto captured = run(c.cmd, true);
    ASSERT_TRUE(captured) << c.cmd[0] << ": " << captured.error().display();
    EXPECT_EQ(*captured, (ExecResult{c.code, c.output})) << c.cmd[0];
    Streams s;
    auto streamed = run(c.cmd, false, s.options());
    ASSERT_TRUE(streamed);
    EXPECT_EQ(s.err, c.err) << c.cmd[0];
  }
}

TEST_F(VsockExec, ScriptedGuestTranscripts) {
  struct Case {
    std::string name;
    std::string stream;  // what the guest sends after the request
    bool capture;
    std::optional<ExecResult> result;  // absent: the "closed" error
    std::string out = "";
    std::string err = "";
  };
  const Case cases[] = {
      {"two lines", "OUTPUT:a\nOUTPUT:b\n{\"exit_code\":0}\n", true, ExecResult{0, "a\nb"}},
      {"empty first", "OUTPUT:\nOUTPUT:x\n{\"exit_code\":0}\n", true, ExecResult{0, "x"}},
      {"crlf", "OUTPUT:x\r\n{\"exit_code\":0}\r\n", true, ExecResult{0, "x"}},
      {"plain line streamed", "hello\n{\"exit_code\":0}\n", false, ExecResult{0, ""}, "hello"},
      {"plain line captured", "OUTPUT:a\nhello\n[0]\n", true, ExecResult{0, "a\nhello"}},
      {"error streamed", "{\"exit_code\":1,\"error\":\"boom\"}\n", false, ExecResult{1, ""}, "", "boom\n"},
      {"error captured", "{\"exit_code\":1,\"error\":\"boom\"}\n", true, ExecResult{1, ""}},
      {"array", "[7]\n", true, ExecResult{7, ""}},
      {"array with error", "[2,\"bad\"]\n", false, ExecResult{2, ""}, "", "bad\n"},
      {"out of range", "{\"exit_code\":3000000000}\n[5]\n", true, ExecResult{5, "{\"exit_code\":3000000000}"}},
      {"extra member", "{\"exit_code\":0,\"extra\":1}\n", true, ExecResult{0, ""}},
      {"no exit code", "{\"error\":\"x\"}\n[0]\n", true, ExecResult{0, "{\"error\":\"x\"}"}},
      {"duplicate", "{\"exit_code\":0,\"exit_code\":1}\n[3]\n", true,
       ExecResult{3, "{\"exit_code\":0,\"exit_code\":1}"}},
      {"empty line captured", "OUTPUT:a\n\n[0]\n", true, ExecResult{0, "a\n"}},
      {"empty line streamed", "\n[0]\n", false, ExecResult{0, ""}, ""},
      {"negative", " {\"exit_code\": -3 } \n", true, ExecResult{-3, ""}},
      {"fraction", "{\"exit_code\":1.0}\n[1]\n", true, ExecResult{1, "{\"exit_code\":1.0}"}},
      {"trailing text", "[1] x\n[2]\n", true, ExecResult{2, "[1] x"}},
      {"not utf-8",
       "OUTPUT:a\xff"
       "b\n[0]\n",
       true,
       ExecResult{0,
                  "a\xef\xbf\xbd"
                  "b"}},
      {"closed after output", "OUTPUT:a\nOUTPUT:b\n", true, std::nullopt},
      {"last line unterminated", "OUTPUT:a\n{\"exit_code\":0}", false, ExecResult{0, ""}, "a\n"},
      {"closed mid-line", "OUTPUT:a\nOUTPUT:b", true, std::nullopt},
      {"nothing", "", true, std::nullopt},
  };
  for (const auto& c : cases) {
    Streams s;
    auto r = run({"replay", transcript(c.stream).string()}, c.capture, s.options());
    if (c.result) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
      EXPECT_EQ(*r, *c.result) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().display(),
                "Vsock error: connection closed without receiving exit status (guest may have crashed)")
          << c.name;
    }
    EXPECT_EQ(s.out, c.out) << c.name;
    EXPECT_EQ(s.err, c.err) << c.name;
  }
}

TEST_F(VsockExec, LimitsOnGuestOutput) {
  ExecOptions small;
  small.max_line_bytes = 1000;
  small.max_output_bytes = 1500;
  auto long_line = run({"replay", transcript("OUTPUT:" + std::string(2000, 'x') + "\n[0]\n").string()}, true, small);
  ASSERT_FALSE(long_line);
  EXPECT_EQ(long_line.error().display(), "Vsock error: guest sent a line longer than 1000 bytes");

  const std::string line = "OUTPUT:" + std::string(900, 'y') + "\n";
  auto flood = run({"replay", transcript(line + line + "[0]\n").string()}, true, small);
  ASSERT_FALSE(flood);
  EXPECT_EQ(flood.error().display(), "Vsock error: guest output exceeds 1500 bytes");
  // Streamed output is not kept, so only the line limit applies.
  Streams s;
  auto streamed = run({"replay", transcript(line + line + "[0]\n").string()}, false, [&] {
    ExecOptions o = s.options();
    o.max_line_bytes = 1000;
    o.max_output_bytes = 1500;
    return o;
  }());
  ASSERT_TRUE(streamed);
  EXPECT_EQ(s.out.size(), 2 * 901u);

  ExecOptions quick = small;
  quick.timeout = 300ms;
  auto slow = run({"sleep", "10"}, true, quick);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().display(), "Vsock error: no exit status from the guest within 300 ms");
}

// Streamed output is not kept, so a line of any length reaches standard
// output in pieces: the line limit binds only captured output.
TEST_F(VsockExec, StreamedLinesOfAnyLengthArriveWhole) {
  const std::string eight_kib(8192, 'a');
  // Two-byte characters across every piece boundary, a bad byte, CR LF.
  std::string accents;
  for (int i = 0; i < 3000; ++i) accents += "\xc3\xa9";
  struct Case {
    std::string name;
    std::string stream;
    std::string out;
  };
  const Case cases[] = {
      {"output line", "OUTPUT:" + eight_kib + "\n[0]\n", eight_kib + "\n"},
      {"plain line", eight_kib + "\n[0]\n", eight_kib},
      {"crlf", "OUTPUT:" + eight_kib + "\r\nOUTPUT:b\n[0]\n", eight_kib + "\nb\n"},
      {"split characters", "OUTPUT:x" + accents + "\xff" + accents + "\n[0]\n",
       "x" + accents + "\xef\xbf\xbd" + accents + "\n"},
      {"exactly the limit", "OUTPUT:" + std::string(993, 'c') + "\n[0]\n", std::string(993, 'c') + "\n"},
  };
  for (const auto& c : cases) {
    Streams s;
    ExecOptions o = s.options();
    o.max_line_bytes = 1000;
    auto r = run({"replay", transcript(c.stream).string()}, false, o);
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    EXPECT_EQ(*r, (ExecResult{0, ""})) << c.name;
    EXPECT_TRUE(s.out == c.out) << c.name << ": " << s.out.size() << " bytes, want " << c.out.size();
    // The same stream in pieces of every small size, so that pieces end inside
    // characters and between the carriage return and its line feed.
    for (std::size_t piece = 1; piece <= 3; ++piece) {
      s.out.clear();
      ExecStreamReader reader(false, o);
      std::optional<tl::expected<ExecResult, Error>> done;
      for (std::size_t at = 0; at < c.stream.size() && !done; at += piece) {
        done = reader.feed(std::string_view(c.stream).substr(at, piece));
      }
      ASSERT_TRUE(done && *done) << c.name << " in pieces of " << piece;
      EXPECT_TRUE(s.out == c.out) << c.name << " in pieces of " << piece;
    }
  }
}

// Guests that flood their exchanges keep at most one thread per processor at
// work on their bytes past the first 64 KiB; the other exchanges sleep until
// a turn is free.
TEST_F(VsockExec, FloodingGuestsHaveAtMostOneThreadPerProcessorAtWork) {
  const auto processors = static_cast<unsigned>(vorn_common::usable_processors());
  const unsigned exchanges = 3 * processors;
  std::atomic<unsigned> at_work{0}, most{0};
  std::vector<std::thread> threads;
  std::atomic<unsigned> ended{0};
  for (unsigned i = 0; i < exchanges; ++i) {
    threads.emplace_back([&] {
      ExecOptions o;
      std::size_t seen_bytes = 0;
      o.out = [&](std::string_view text) {
        // Counted once well past the first 64 KiB, which every exchange
        // takes in without a turn.
        seen_bytes += text.size();
        if (seen_bytes < (std::size_t{128} << 10)) return;
        const unsigned now = ++at_work;
        for (unsigned seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(200us);
        --at_work;
      };
      auto r = run({"flood", "2000000", "1000"}, false, o);
      EXPECT_TRUE(r) << r.error().display();
      ++ended;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ended.load(), exchanges);
  EXPECT_GE(most.load(), 1u);
  EXPECT_LE(most.load(), processors);
}

// The daemon's form: every guest line marked with its VM and escaped, so that
// none passes for a daemon line or reaches a terminal as a control sequence.
TEST_F(VsockExec, MarkedLinesNameTheVmAndEscapeTheGuestsBytes) {
  struct Case {
    std::string name;
    std::string stream;
    std::int32_t code;
    std::string out;
    std::string err = "";
  };
  const std::string forged = "2026-01-01T00:00:00.000000Z ERROR vorn_compute_server::cloud: forged";
  const Case cases[] = {
      {"forged daemon line", "OUTPUT:" + forged + "\n" + forged + "\n[0]\n", 0,
       "guest vm-1 output: " + forged + "\nguest vm-1 output: " + forged + "\n"},
      {"control bytes",
       "OUTPUT:\x1b]0;owned\x07\x1b[2J nul " + std::string(1, '\0') + " c1 \xc2\x9b bad \xff cr \r end\r\n" +
           "plain \x1b[31m\n\nOUTPUT:\n{\"exit_code\":3,\"error\":\"boom\\u001b[2J\\n\"}\n",
       3,
       "guest vm-1 output: \\x1b]0;owned\\x07\\x1b[2J nul \\x00 c1 \\u{9b} bad \\xff cr \\r end\n"
       "guest vm-1 output: plain \\x1b[31m\n"
       "guest vm-1 output: \n",
       "guest vm-1 error: boom\\x1b[2J\\n\n"},
      {"cut", "OUTPUT:" + std::string(140, 'y') + "\n" + std::string(101, 'z') + "\n[0]\n", 0,
       "guest vm-1 output: " + std::string(100, 'y') +
           " [line cut at 100 bytes]\nguest vm-1 output: " + std::string(100, 'z') + " [line cut at 100 bytes]\n"},
      {"closed early", "OUTPUT:a\n", -1, "guest vm-1 output: a\n"},
  };
  for (const auto& c : cases) {
    Streams s;
    ExecOptions o = s.options();
    o.log = GuestOutputLog{"vm-1", 100};
    auto r = run({"replay", transcript(c.stream).string()}, false, o);
    if (c.code >= 0) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
      EXPECT_EQ(*r, (ExecResult{c.code, ""})) << c.name;
    } else {
      EXPECT_FALSE(r) << c.name;
    }
    EXPECT_EQ(s.out, c.out) << c.name;
    EXPECT_EQ(s.err, c.err) << c.name;
  }
}

// A guest that writes without end, or one line of 200 MB, fills no log: each
// line is cut, the output of one command capped, and the command still runs
// to its end with its exit code.
TEST_F(VsockExec, MarkedOutputOfAFloodingGuestIsBounded) {
  const std::string prefix = "guest vm-1 output: ";
  Streams s;
  ExecOptions o = s.options();
  o.log = GuestOutputLog{"vm-1"};
  auto long_line = run({"flood", std::to_string(200u << 20), std::to_string(200u << 20), "7"}, false, o);
  ASSERT_TRUE(long_line) << long_line.error().display();
  EXPECT_EQ(long_line->exit_code, 7);
  EXPECT_TRUE(s.out == prefix + std::string(2048, 'x') + " [line cut at 2048 bytes]\n") << s.out.size();

  // Lines of 1000 bytes, 8 MiB of them, against a cap of 64 KiB.
  s.out.clear();
  o.log->max_output_bytes = 64u << 10;
  auto flood = run({"flood", std::to_string(8u << 20), "1000", "5"}, false, o);
  ASSERT_TRUE(flood) << flood.error().display();
  EXPECT_EQ(flood->exit_code, 5);
  const std::string line = prefix + std::string(1000, 'x') + "\n";
  const std::size_t kept = (64u << 10) / line.size();
  std::string want;
  for (std::size_t i = 0; i < kept; ++i) want += line;
  want += "guest vm-1 output dropped: " + std::to_string((8u << 20) - kept * 1000) +
          " bytes beyond the limit of 65536 bytes\n";
  EXPECT_TRUE(s.out == want) << s.out.size() << " bytes, want " << want.size() << "\n"
                             << s.out.substr(s.out.size() - 200);

  // Without end: the time limit ends the exchange, the last line still says what was dropped.
  s.out.clear();
  o.timeout = 1000ms;
  auto endless = run({"flood", "forever", "300"}, false, o);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().display(), "Vsock error: no exit status from the guest within 1000 ms");
  EXPECT_LE(s.out.size(), (64u << 10) + 100);
  EXPECT_TRUE(std::regex_search(s.out, std::regex("\nguest vm-1 output dropped: [1-9][0-9]* bytes beyond the limit of "
                                                  "65536 bytes\n$")))
      << s.out.substr(s.out.size() - 200);
}

// Unfinished lines are bounded for the whole node: a command whose held line
// would take the shared budget beyond its total has the line cut and marked
// at once, the one that fits is held to its end, and each gives its share
// back when its line or its exchange ends.
TEST(HeldLines, UnfinishedLinesShareOneBudget) {
  const auto budget = std::make_shared<HeldLineBudget>(48u << 10);
  Streams sa, sb, sc;
  const auto options = [&](Streams& s, const char* vm) {
    ExecOptions o = s.options();
    o.log = GuestOutputLog{vm};
    o.log->held = budget;
    return o;
  };
  const ExecOptions oa = options(sa, "vm-a"), ob = options(sb, "vm-b"), oc = options(sc, "vm-c");
  const std::string cut = " [line cut at 2048 bytes]\n";
  {
    ExecStreamReader a(false, oa), b(false, ob);
    EXPECT_FALSE(a.feed("OUTPUT:" + std::string(32u << 10, 'a')));
    EXPECT_EQ(sa.out, "");  // held whole
    EXPECT_GT(budget->used(), 32u << 10);
    EXPECT_FALSE(b.feed("OUTPUT:" + std::string(32u << 10, 'b')));
    EXPECT_EQ(sb.out, "guest vm-b output: " + std::string(2048, 'b') + cut);
    // The rest of the cut line is dropped; the next line is read as ever.
    EXPECT_FALSE(b.feed(std::string(1000, 'b') + "\nOUTPUT:next\n"));
    EXPECT_EQ(sb.out, "guest vm-b output: " + std::string(2048, 'b') + cut + "guest vm-b output: next\n");
    EXPECT_FALSE(a.feed("a\n"));
    EXPECT_EQ(sa.out, "guest vm-a output: " + std::string(2048, 'a') + cut);
    EXPECT_EQ(budget->used(), 0u);  // the line ended

    ExecStreamReader c(false, oc);
    EXPECT_FALSE(c.feed("OUTPUT:" + std::string(40u << 10, 'c')));
    EXPECT_EQ(sc.out, "");  // what came back holds the next one
    EXPECT_GT(budget->used(), 40u << 10);
  }
  EXPECT_EQ(budget->used(), 0u);  // the exchange ended
}

TEST_F(VsockExec, RequestLine) {
  EXPECT_EQ(exec_request_line({{"true"}, {}, std::nullopt}).value(), R"({"cmd":["true"],"env":[],"working_dir":null})");
  EXPECT_EQ(exec_request_line({{"sh", "-c", "echo \"x\"\n"}, {"A=1"}, "/tmp"}).value(),
            R"({"cmd":["sh","-c","echo \"x\"\n"],"env":["A=1"],"working_dir":"/tmp"})");
  auto bad = exec_request_line({{"\xff"}, {}, std::nullopt});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Error::Kind::Json);
  auto sent = run({"\xff"}, true);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), Error::Kind::Json);
}

// A stand-in started with one fault knob, for the faults of the stream.
class VsockFaults : public ::testing::Test {
 protected:
  tl::expected<ExecResult, Error> run_with(testsupport::Knobs knobs, std::vector<std::string> cmd,
                                           ExecOptions options = {}) {
    StandinVm vm(dir_.path() / ("vm" + std::to_string(++count_)), std::move(knobs));
    auto pid = vm.launch();
    EXPECT_TRUE(pid);
    return exec_in_guest(vm.vsock_socket(), ExecRequest{std::move(cmd), {}, std::nullopt}, true, options);
  }
  vorn_test_support::TempDir dir_{"kavrik_exec_faults"};
  int count_ = 0;
};

TEST_F(VsockFaults, KnobsOfTheStandIn) {
  vorn_test_support::Leftovers leftovers;
  auto refused = run_with({{"CH_STANDIN_REFUSE_CONNECT", "1"}}, {"true"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Vsock error: vsock CONNECT failed: ERR connection refused");

  auto split = run_with({{"CH_STANDIN_SPLIT_REPLY", "1"}}, {"echo", "hi"});
  ASSERT_TRUE(split) << split.error().display();
  EXPECT_EQ(*split, (ExecResult{0, "hi"}));

  auto cut = run_with({{"CH_STANDIN_CUT_STREAM", "1"}}, {"echo", "hi"});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().display(),
            "Vsock error: connection closed without receiving exit status (guest may have crashed)");

  auto bad = run_with({{"CH_STANDIN_BAD_UTF8", "1"}}, {"true"});
  ASSERT_TRUE(bad) << bad.error().display();
  EXPECT_EQ(bad->output, "bad \xef\xbf\xbd\xef\xbf\xbd bytes");

  ExecOptions small;
  small.max_line_bytes = 4096;
  auto long_line = run_with({{"CH_STANDIN_LONG_LINE", "100000"}}, {"true"}, small);
  ASSERT_FALSE(long_line);
  EXPECT_EQ(long_line.error().display(), "Vsock error: guest sent a line longer than 4096 bytes");
  auto fits = run_with({{"CH_STANDIN_LONG_LINE", "100000"}}, {"true"});
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->output.size(), 100000u);

  leftovers.expect_none();
}

// The tool (`kavrik exec`) uses the default limits and streams the output as it stands.
TEST_F(VsockFaults, ADefaultStreamedExchangeTakesALineBeyondTheLineLimit) {
  StandinVm vm(dir_.path() / "vm", {{"CH_STANDIN_LONG_LINE", std::to_string(3u << 20)}});
  ASSERT_TRUE(vm.launch());
  Streams s;
  auto r = exec_in_guest(vm.vsock_socket(), ExecRequest{{"echo", "done"}, {}, std::nullopt}, false, s.options());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_TRUE(s.out == std::string(3u << 20, 'x') + "\ndone\n") << s.out.size();
}

// A hand-made peer for handshake replies the stand-in never gives. Unless
// `hold`, it closes its side after the reply; held, it waits for the host.
class FakeVsock {
 public:
  FakeVsock(fs::path path, std::string reply, bool hold = false) : path_(std::move(path)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    thread_ = std::thread([this, hold, reply = std::move(reply)] {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      char c;
      while (::recv(fd, &c, 1, 0) == 1 && c != '\n') {
      }
      if (reply != "never") {
        (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        if (!hold) ::shutdown(fd, SHUT_WR);
      }
      while (::recv(fd, &c, 1, 0) > 0) {
      }
      ::close(fd);
    });
  }
  ~FakeVsock() {
    thread_.join();
    ::close(listener_);
  }
  FakeVsock(const FakeVsock&) = delete;
  FakeVsock& operator=(const FakeVsock&) = delete;

 private:
  fs::path path_;
  int listener_ = -1;
  std::thread thread_;
};

TEST(VsockHandshake, Replies) {
  vorn_test_support::TempDir dir("kavrik_handshake");
  struct Case {
    std::string reply;
    std::string error;  // empty: success
    std::string output = "";
    bool hold = false;
  };
  const std::string garbage(300, 'g');
  const Case cases[] = {
      {"ok 1\n", "Vsock error: vsock CONNECT failed: ok 1"},
      {"", "Vsock error: vsock CONNECT failed: "},
      {"never", "Vsock error: no exit status from the guest within 300 ms"},
      // What follows the reply's line feed in the same read is the guest's.
      {"OK 5\nOUTPUT:early\n[4]\n", "", "early"},
      {"OK 1073741824\n[4]\n", ""},
      {"OK 4294967295\n[4]\n", ""},
      // Only "OK", a space, a 32-bit port number and a line feed pass.
      {"OK\n[4]\n", "Vsock error: vsock CONNECT failed: OK"},
      {"OK \n[4]\n", "Vsock error: vsock CONNECT failed: OK"},
      {"OK 5 more\n[4]\n", "Vsock error: vsock CONNECT failed: OK 5 more"},
      {"OK 5\r\n[4]\n", "Vsock error: vsock CONNECT failed: OK 5"},
      {"OK -5\n[4]\n", "Vsock error: vsock CONNECT failed: OK -5"},
      {"OK 4294967296\n[4]\n", "Vsock error: vsock CONNECT failed: OK 4294967296"},
      {"OK 5", "Vsock error: vsock CONNECT failed: OK 5"},
      // Garbage without a line end ends the handshake at its size limit,
      // however long the peer keeps the connection.
      {"OK" + garbage, "Vsock error: vsock CONNECT failed: OK" + garbage.substr(0, 254), "", true},
      {"OK 5 no line end", "Vsock error: no exit status from the guest within 300 ms", "", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const fs::path sock = dir.path() / ("s" + std::to_string(++n));
    FakeVsock peer(sock, c.reply, c.hold);
    ExecOptions o;
    o.handshake_timeout = 300ms;
    o.timeout = 2000ms;
    auto r = exec_in_guest(sock.string(), {{"true"}, {}, std::nullopt}, true, o);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->exit_code, 4);
      EXPECT_EQ(r->output, c.output);
    } else {
      ASSERT_FALSE(r) << c.reply;
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
  auto missing = exec_in_guest((dir.path() / "missing").string(), {{"true"}, {}, std::nullopt}, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "Vsock error: failed to connect to " + (dir.path() / "missing").string() + ": No such file or directory");
}

}  // namespace
}  // namespace kavrik
