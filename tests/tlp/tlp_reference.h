// TLP's own files, as Debian ships them in three suites, unpacked by
// scripts/tlp-reference.sh into KELVORA_TLP_REFERENCE (set by the build: the
// build tree's tlp-reference, or the directory given as KELVORA_TLP_REFERENCE
// when the build was configured):
//   <dir>/<release>/root     the package's files, as below /
//   <dir>/<release>/version  its Debian version, such as 1.5.0-2
// Every test build is made to have them: a test that needs them fails, naming
// the command that fetches them, when they are missing.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tlp/catalog.h"

namespace kelvora::tlp::testutil {

// The releases unpacked, oldest first: those of bookworm, trixie and sid.
inline const std::vector<std::string>& TLPReferenceReleases() {
  static const std::vector<std::string> releases = {"1.5", "1.8", "1.10"};
  return releases;
}

struct TLPReference {
  std::string name;     // the release as the layout names it: "1.5"
  std::string root;     // the package's files, as below /
  std::string version;  // the Debian version: "1.5.0-2"
  Release release;

  std::string Path(const std::string& rel) const { return root + "/" + rel; }
  std::string Read(const std::string& rel) const { return testing::ReadWholeFile(Path(rel)); }
};

inline std::string TLPReferenceDir() { return KELVORA_TLP_REFERENCE; }

// The unpacked package of `name` (one of TLPReferenceReleases), or a failure
// of the calling test that says how to get it. Call as:
//   auto ref = LoadTLPReference("1.8"); if (!ref) return;
// Without a name: 1.5, the release the catalog is held to.
inline std::optional<TLPReference> LoadTLPReference(const std::string& name = "1.5") {
  const std::string all = TLPReferenceDir();
  const std::string dir = all + "/" + name;
  struct stat st {};
  if (::stat((dir + "/version").c_str(), &st) != 0 || ::stat((dir + "/root/usr/share/tlp").c_str(), &st) != 0) {
    ADD_FAILURE() << "TLP " << name << "'s package is not unpacked in " << dir << ": run scripts/tlp-reference.sh "
                  << all << " (scripts/test.sh does)";
    return std::nullopt;
  }
  TLPReference ref{name, dir + "/root", testing::ReadWholeFile(dir + "/version"), {}};
  while (!ref.version.empty() && (ref.version.back() == '\n' || ref.version.back() == ' ')) ref.version.pop_back();
  // A Debian version may begin with an epoch ("1:"), which is no part of TLP's.
  std::string upstream = ref.version.substr(ref.version.find(':') == std::string::npos ? 0 : ref.version.find(':') + 1);
  auto release = ParseRelease(upstream);
  if (!release || ReleaseText(*release) != name) {
    ADD_FAILURE() << "the package in " << dir << " is not TLP " << name << ": its version is " << ref.version;
    return std::nullopt;
  }
  ref.release = *release;
  return ref;
}

// Every release of TLPReferenceReleases, oldest first; nothing, after a
// failure of the calling test for each one missing, unless all are there.
// Call as: auto refs = LoadTLPReferences(); for (const auto& ref : refs) ...
inline std::vector<TLPReference> LoadTLPReferences() {
  std::vector<TLPReference> refs;
  bool complete = true;
  for (const std::string& name : TLPReferenceReleases()) {
    if (auto ref = LoadTLPReference(name)) {
      refs.push_back(std::move(*ref));
    } else {
      complete = false;
    }
  }
  if (!complete) refs.clear();
  return refs;
}

}  // namespace kelvora::tlp::testutil
