#include "utils/console.h"
#include "utils/context.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "utils/fd.h"
#include "utils/log_format.h"
#include "utils/logger.h"

namespace kelvora::utils {
namespace {

using kelvora::testing::CapturedOutput;
using kelvora::testing::ScriptedInput;

// A pipe whose two ends are closed on destruction.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  int readFd() const { return fds[0]; }
  int writeFd() const { return fds[1]; }
  void closeRead() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  void closeWrite() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

// Waits (with a generous guard) until `fd` has `size` bytes and returns them.
std::string readExactly(int fd, std::size_t size) {
  std::string got;
  while (got.size() < size) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) break;
    char buf[256];
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, size - got.size()));
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(GetUserInputTest, PromptsAndFallsBackToTheDefault) {
  struct Case {
    const char* name;
    std::string prompt, defaultValue, input, wantPrompt, want;
  };
  const Case cases[] = {
      {"empty line gives the default", "Select power profile (a/b/c/d)", "a", "\n",
       "Select power profile (a/b/c/d) [a]: ", "a"},
      {"blanks around the answer are removed", "Select power profile (a/b/c/d)", "a", "  power saving  \n",
       "Select power profile (a/b/c/d) [a]: ", "power saving"},
      {"no default", "API endpoint", "", "\n", "API endpoint: ", ""},
      {"blank line gives the default", "Q", "h", " \t \n", "Q [h]: ", "h"},
      {"letter case is kept", "Q", "h", "H\n", "Q [h]: ", "H"},
      {"default is returned untouched", "Q", " Mixed Case ", "\n", "Q [ Mixed Case ]: ", " Mixed Case "},
      {"carriage return line end", "Q", "d", "x y\r\n", "Q [d]: ", "x y"},
      {"last line without line break", "Q", "d", "last", "Q [d]: ", "last"},
      {"unicode white space", "Q", "d", "\xC2\xA0v\xE3\x80\x80\n", "Q [d]: ", "v"},
      {"ended input gives the default", "Q", "d", "", "Q [d]: ", "d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedInput in(c.input);
    CapturedOutput out;
    Console console(in.Fd(), out.Fd());
    EXPECT_EQ(GetUserInput(console, c.prompt, c.defaultValue), c.want);
    EXPECT_EQ(out.Text(), c.wantPrompt);
  }
}

TEST(GetUserConfirmationTest, FirstWordDecides) {
  struct Case {
    std::string input;
    bool want;
  };
  const Case cases[] = {
      {"y\n", true},     {"Y\n", true},     {"yes\n", true},  {"Yes\n", true},   {"YES\n", true},
      {"yes please\n", true}, {"  y\r\n", true}, {"ye\n", false},  {"yeah\n", false}, {"no\n", false},
      {"n\n", false},    {"\n", false},     {"", false},      {"please yes\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    ScriptedInput in(c.input);
    CapturedOutput out;
    Console console(in.Fd(), out.Fd());
    EXPECT_EQ(GetUserConfirmation(console, "Are these preferences correct?"), c.want);
    EXPECT_EQ(out.Text(), "Are these preferences correct? (y/N): ");
  }
}

TEST(ConsoleTest, EachAnswerConsumesExactlyOneLine) {
  ScriptedInput in("a c f\ny extra words\nsecret key more\n\nlast");
  CapturedOutput out;
  Console console(in.Fd(), out.Fd());
  EXPECT_EQ(GetUserInput(console, "Q1", "x"), "a c f");
  EXPECT_EQ(console.ReadWordAnswer(), "y");
  EXPECT_EQ(console.ReadSecretWord(), "secret");
  EXPECT_EQ(console.ReadLineAnswer(), "");
  EXPECT_FALSE(console.InputEnded());
  EXPECT_EQ(console.ReadLineAnswer(), "last");
  EXPECT_TRUE(console.InputEnded());
  // Not a terminal: the secret word read prints nothing.
  EXPECT_EQ(out.Text(), "Q1 [x]: ");
}

// Standard input of each kind that is not a terminal, fed with `content` (by a
// thread where the kernel holds less than all of it) and closed after it.
class Input {
 public:
  enum Kind { File, Pipe, Socket };
  Input(Kind kind, std::string content) {
    if (kind == File) {
      file_.emplace(content);
      fd_ = file_->Fd();
      return;
    }
    int fds[2];
    if (kind == Pipe) {
      EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    } else {
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    }
    fd_ = own_ = fds[0];
    writer_ = std::thread([w = fds[1], content = std::move(content)] {
      (void)WriteAll(w, content);
      ::close(w);
    });
  }
  ~Input() {
    if (own_ >= 0) ::close(own_);  // a writer still blocked fails and ends
    if (writer_.joinable()) writer_.join();
  }
  int Fd() const { return fd_; }
  // Everything left for a reader after the console.
  std::string Rest() const {
    std::string rest;
    EXPECT_TRUE(ReadAll(fd_, rest));
    return rest;
  }

 private:
  std::optional<ScriptedInput> file_;
  int fd_ = -1;
  int own_ = -1;
  std::thread writer_;
};

struct InputKind {
  const char* name;
  Input::Kind kind;
};
const InputKind inputKinds[] = {{"regular file", Input::File}, {"pipe", Input::Pipe}, {"socket", Input::Socket}};

TEST(ConsoleTest, AnAnswerConsumesItsLineAndNoByteMore) {
  for (const InputKind& k : inputKinds) {
    SCOPED_TRACE(k.name);
    Input in(k.kind, "y extra words\nsecond line\nthird");
    CapturedOutput out;
    Console console(in.Fd(), out.Fd());
    EXPECT_EQ(console.ReadWordAnswer(), "y");
    // As a program reading the same input next would find it.
    EXPECT_EQ(in.Rest(), "second line\nthird");
  }
}

TEST(ConsoleTest, LongLineIsCutAndItsRestDropped) {
  const std::string longLine(200000, 'k');
  for (const InputKind& k : inputKinds) {
    SCOPED_TRACE(k.name);
    Input in(k.kind, longLine + "\r\nnext\nafter");
    CapturedOutput out;
    Console console(in.Fd(), out.Fd());
    EXPECT_EQ(console.ReadLineAnswer(), std::string(MaxAnswerBytes, 'k'));
    EXPECT_EQ(console.ReadWordAnswer(), "next");
    EXPECT_EQ(in.Rest(), "after");
  }
  // A line of exactly the longest length is kept whole, its line end aside.
  ScriptedInput exact(std::string(MaxAnswerBytes, 'x') + "\nz\n");
  CapturedOutput out;
  Console console(exact.Fd(), out.Fd());
  EXPECT_EQ(console.ReadLineAnswer(), std::string(MaxAnswerBytes, 'x'));
  EXPECT_EQ(console.ReadLineAnswer(), "z");
}

TEST(ConsoleTest, AfterEndOfInputEveryAnswerIsEmptyAtOnce) {
  // A pipe whose writer has gone.
  Pipe input;
  ASSERT_EQ(::write(input.writeFd(), "only\n", 5), 5);
  input.closeWrite();
  CapturedOutput out;
  Console console(input.readFd(), out.Fd());
  EXPECT_EQ(console.ReadLineAnswer(), "only");
  EXPECT_EQ(GetUserInput(console, "Q", "def"), "def");
  EXPECT_TRUE(console.InputEnded());
  EXPECT_FALSE(GetUserConfirmation(console, "Sure?"));
  EXPECT_EQ(GetUserInput(console, "Q", "again"), "again");
  EXPECT_EQ(console.ReadSecretWord(), "");
  EXPECT_EQ(out.Text(), "Q [def]: Sure? (y/N): Q [again]: ");
}

// After an interrupt the console asks nothing more: the answer of the read
// that was waiting is dropped, and nothing further is printed or read.
TEST(ConsoleTest, AfterAnInterruptNothingMoreIsAsked) {
  Pipe input;
  CapturedOutput out;
  Context ctx;
  Console console(input.readFd(), out.Fd());
  console.StopWhenCancelled(&ctx);
  std::thread answer([&] {
    // The interrupt comes while the question waits; the answer after it.
    for (int i = 0; i < 1000 && out.Text().empty(); ++i) ::usleep(10000);
    ctx.Cancel(SIGINT);
    ASSERT_EQ(::write(input.writeFd(), "y\nmore\n", 7), 7);
  });
  EXPECT_FALSE(GetUserConfirmation(console, "Apply?"));
  answer.join();
  EXPECT_TRUE(console.Stopped());
  EXPECT_EQ(GetUserInput(console, "Next", "def"), "def");
  EXPECT_EQ(out.Text(), "Apply? (y/N): ");
  EXPECT_EQ(ctx.Signal(), SIGINT);
}

// A prompt that meets the end of input leaves the cursor after it: the log
// line that follows starts on a line of its own, and a line the console ends
// itself needs no extra break.
TEST(ConsoleTest, ALogLineAfterAnUnansweredPromptStartsOnItsOwnLine) {
  Pipe input;
  input.closeWrite();
  CapturedOutput out;
  Console console(input.readFd(), out.Fd());
  Logger logger = NewLoggerWithOutput(out.Fd());
  EXPECT_EQ(GetUserInput(console, "Q", ""), "");
  logger.Error("Application failed");
  console.Print("Done.\n");
  logger.Info("Once more");
  const std::string text = out.Text();
  EXPECT_EQ(text.substr(0, 4), "Q: \n") << text;
  EXPECT_NE(text.find("msg=\"Application failed\"\nDone.\ntime="), std::string::npos) << text;
}

TEST(ConsoleTest, FailedReadGivesEmptyAnswers) {
  CapturedOutput out;
  Console console(/*inFd=*/-1, out.Fd());
  EXPECT_EQ(GetUserInput(console, "Q", "d"), "d");
  EXPECT_TRUE(console.InputEnded());
}

TEST(ConsoleTest, FailedPromptWriteStillReads) {
  ScriptedInput in("answer\n");
  Console console(in.Fd(), /*outFd=*/-1);
  EXPECT_EQ(GetUserInput(console, "Q", "d"), "answer");
}

TEST(ConsoleTest, PromptIsOnTheScreenBeforeTheReadWaits) {
  Pipe input, screen;
  Console console(input.readFd(), screen.writeFd());
  std::string answer;
  std::thread asker([&] { answer = GetUserInput(console, "Select power profile (a/b/c/d)", "a"); });
  // The answer is typed only once the prompt has been seen.
  const std::string prompt = "Select power profile (a/b/c/d) [a]: ";
  EXPECT_EQ(readExactly(screen.readFd(), prompt.size()), prompt);
  ASSERT_EQ(::write(input.writeFd(), "b\n", 2), 2);
  asker.join();
  EXPECT_EQ(answer, "b");
}

TEST(ConsoleTest, TypedAheadAnswersServeTheFollowingQuestions) {
  Pipe input;
  const std::string typed = "first\nsecond\nthird\n";
  ASSERT_EQ(::write(input.writeFd(), typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  CapturedOutput out;
  Console console(input.readFd(), out.Fd());
  EXPECT_EQ(console.ReadLineAnswer(), "first");
  EXPECT_EQ(console.ReadWordAnswer(), "second");
  ASSERT_EQ(::write(input.writeFd(), "fourth\n", 7), 7);
  EXPECT_EQ(console.ReadLineAnswer(), "third");
  EXPECT_EQ(console.ReadLineAnswer(), "fourth");
  EXPECT_FALSE(console.InputEnded());
}

// A pseudo-terminal: the console reads the terminal side; the test types on
// the other side and sees what the terminal echoes.
class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0); }
  void TearDown() override {
    ::close(master_);
    ::close(slave_);
  }
  bool echoOn() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  // What the terminal has echoed so far (nothing waits).
  std::string echoed() const {
    std::string got;
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) break;
      char buf[256];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  int master_ = -1;
  int slave_ = -1;
};

TEST_F(TerminalTest, SecretWordIsReadWithEchoOff) {
  ASSERT_TRUE(echoOn());
  CapturedOutput out;
  Console console(slave_, out.Fd());
  ASSERT_EQ(::isatty(slave_), 1);  // what the console asks of its input
  std::string word;
  std::thread reader([&] { word = console.ReadSecretWord(); });
  // Type only once echo is off, as a user would after seeing the prompt.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (echoOn() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_FALSE(echoOn());
  ASSERT_EQ(::write(master_, "gsk_s3cret extra\n", 17), 17);
  reader.join();
  EXPECT_EQ(word, "gsk_s3cret");
  EXPECT_TRUE(echoOn());
  EXPECT_EQ(echoed().find("s3cret"), std::string::npos);
  EXPECT_EQ(out.Text(), "\n");
}

TEST_F(TerminalTest, EndOfInputOnATerminalIsFinal) {
  CapturedOutput out;
  Console console(slave_, out.Fd());
  // Ctrl-D at the start of a line, then a line typed after it: the console
  // must not read again once input has ended.
  ASSERT_EQ(::write(master_, "\x04", 1), 1);
  EXPECT_EQ(GetUserInput(console, "Q", "d"), "d");
  ASSERT_EQ(::write(master_, "late\n", 5), 5);
  ASSERT_EQ(console.ReadLineAnswer(), "");  // a second read would wait below
  EXPECT_FALSE(GetUserConfirmation(console, "Sure?"));
  EXPECT_EQ(console.ReadSecretWord(), "");
  EXPECT_TRUE(console.InputEnded());
}

TEST_F(TerminalTest, LineAnswerKeepsEcho) {
  CapturedOutput out;
  Console console(slave_, out.Fd());
  ASSERT_EQ(::write(master_, "visible\n", 8), 8);
  EXPECT_EQ(console.ReadLineAnswer(), "visible");
  EXPECT_NE(echoed().find("visible"), std::string::npos);
  EXPECT_TRUE(echoOn());
}

}  // namespace
}  // namespace kelvora::utils
