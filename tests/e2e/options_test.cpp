// The command line through the real binary: --help, --version and a wrong
// option print their text and end with their status, and do nothing else: no
// command runs, no request is made, no file changes.
#include <gtest/gtest.h>

#include "support/e2e/harness.h"

namespace kelvora::e2e {
namespace {

using CommandLine = EndToEnd;

const std::string tryHelp = "Try 'kelvora --help' for more information.\n";

TEST_F(CommandLine, HelpVersionAndWrongOptionsPrintAndEndWithoutOtherEffect) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // exact, or for the usage text its first line
    std::string err;
  };
  const std::string usageStart = "Usage: kelvora [OPTION]\n";
  const Case cases[] = {
      {{"--help"}, 0, usageStart, ""},
      {{"-h"}, 0, usageStart, ""},
      {{"-Vh"}, 0, "kelvora 1.0.0\n", ""},
      {{"--version"}, 0, "kelvora 1.0.0\n", ""},
      {{"-V", "--bogus"}, 0, "kelvora 1.0.0\n", ""},
      {{"--bogus"}, 2, "", "kelvora: unknown option '--bogus'\n" + tryHelp},
      {{"-x", "--help"}, 2, "", "kelvora: unknown option '-x'\n" + tryHelp},
      {{"--help=x"}, 2, "", "kelvora: option '--help' doesn't allow an argument\n" + tryHelp},
      {{"tlp.conf"}, 2, "", "kelvora: extra operand 'tlp.conf'\n" + tryHelp},
  };
  StartService("good");
  auto etc = sandbox_->ListDir("/etc");
  ASSERT_TRUE(etc);

  for (const Case& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += " " + a;
    SCOPED_TRACE("kelvora" + name);
    std::vector<std::string> argv = {programs_.kelvora};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Answers on standard input that a run would take: they must stay unread.
    Session session(*sandbox_, argv, Session::Mode::Pipes, Answers{}.Text(), true);
    Exit exit = session.Wait();
    ASSERT_TRUE(exit.exited) << exit.Describe();
    EXPECT_EQ(exit.code, c.status);
    if (c.out == usageStart) {
      std::string out = session.Output();
      EXPECT_TRUE(out.starts_with(usageStart)) << out;
      for (const char* part : {"--restore [BACKUP]", "/etc/tlp.conf", "as root", ".backup.<unix seconds>"}) {
        EXPECT_NE(out.find(part), std::string::npos) << part << " in:\n" << out;
      }
    } else {
      EXPECT_EQ(session.Output(), c.out);
    }
    EXPECT_EQ(session.ErrorOutput(), c.err);

    EXPECT_EQ(machine_->Calls(), std::vector<std::string>{});
    EXPECT_TRUE(service_->Requests().empty());
    EXPECT_EQ(sandbox_->ListDir("/etc"), etc);
    EXPECT_EQ(TLPEntries(), std::vector<std::string>{"tlp.conf"});
    EXPECT_EQ(EtcFile("tlp.conf"), std::string(InitialTLPConf));
    EXPECT_EQ(EtcFile("default/tlp"), std::nullopt);
  }
}

}  // namespace
}  // namespace kelvora::e2e
