// Helpers for the TLP manager's tests: recording stand-in commands alone on
// PATH, and the setup steps of forked children (an unprivileged user, a
// private mount namespace).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/forked.h"
#include "support/log_lines.h"
#include "support/test_support.h"
#include "types/types.h"

namespace kelvora::tlp::testutil {

// A directory of stand-in programs that is the whole of PATH for the scope,
// so no program of the machine can be reached. Every stand-in appends one
// line "name arg1 arg2 ..." to a shared record before doing anything else.
class StandIns {
 public:
  StandIns() : path_("PATH", dir_.MakeDir("bin")) {}

  // `body` runs after the call is recorded; it decides output and status.
  void Add(const std::string& name, const std::string& body = "exit 0") {
    testing::WriteStandInCommand(dir_.Path("bin"), name,
                                 "printf '%s\\n' \"" + name + " $*\" >> '" + record() + "'\n" + body);
  }
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    if (::access(record().c_str(), F_OK) != 0) return calls;
    std::istringstream in(testing::ReadWholeFile(record()));
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }
  const testing::TempDir& Dir() const { return dir_; }

 private:
  std::string record() const { return dir_.Path("calls.log"); }

  testing::TempDir dir_;
  testing::ScopedEnv path_;
};

// Log lines and forked children come from the shared test support.
using testing::ChildReport;
using testing::LogLines;
using testing::RunInChild;

// The unprivileged user the non-root tests become.
inline constexpr uid_t nobodyID = 65534;

// Setup step: become an unprivileged user for good (real, effective and saved
// ids, no supplementary groups).
inline std::string DropToNobody() {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(nobodyID, nobodyID, nobodyID) != 0 ||
      ::setresuid(nobodyID, nobodyID, nobodyID) != 0) {
    return std::string("cannot change to an unprivileged user: ") + std::strerror(errno);
  }
  if (::geteuid() == 0) return "still root after setresuid";
  return "";
}

// Setup step: a private mount namespace with a tmpfs of `options` on `dir`.
inline std::string PrivateTmpfs(const std::string& dir, const std::string& options, unsigned long flags = 0) {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("cannot make a mount namespace: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("cannot make mounts private: ") + std::strerror(errno);
  }
  if (::mount("tmpfs", dir.c_str(), "tmpfs", flags, options.c_str()) != 0) {
    return std::string("cannot mount tmpfs: ") + std::strerror(errno);
  }
  return "";
}

// The names in `dir`, sorted, "." and ".." left out.
inline std::vector<std::string> DirNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {"cannot open " + dir};
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The example configuration of the review screen and the file format.
inline types::TLPConfiguration ExampleConfiguration() {
  types::TLPConfiguration config;
  config.Description = "Balanced profile for a development laptop";
  config.Warnings = {"Check battery runtime after applying"};
  config.Settings = {{"TLP_ENABLE", "1"},
                     {"CPU_SCALING_GOVERNOR_ON_AC", "performance"},
                     {"CPU_SCALING_GOVERNOR_ON_BAT", "powersave"},
                     {"CPU_BOOST_ON_BAT", "0"}};
  config.Rationale = {{"TLP_ENABLE", "Enable TLP power management"},
                      {"CPU_SCALING_GOVERNOR_ON_BAT", "Save energy on battery"}};
  return config;
}

}  // namespace kelvora::tlp::testutil
