// TLP's own files, unpacked from its Debian package by scripts/tlp-reference.sh
// into the build tree (KELVORA_TLP_REFERENCE, set by the build). Every test
// build is made to have them: a test that needs them fails, naming the
// command that fetches them, when they are missing.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tlp/catalog.h"

namespace kelvora::tlp::testutil {

struct TLPReference {
  std::string root;  // the package's files, as below /
  std::string version;
  Release release;

  std::string Path(const std::string& rel) const { return root + "/" + rel; }
  std::string Read(const std::string& rel) const { return testing::ReadWholeFile(Path(rel)); }
};

// The unpacked package, or a failure of the calling test that says how to get
// it. Call as: auto ref = LoadTLPReference(); if (!ref) return;
inline std::optional<TLPReference> LoadTLPReference() {
  const std::string dir = KELVORA_TLP_REFERENCE;
  struct stat st {};
  if (::stat((dir + "/version").c_str(), &st) != 0 || ::stat((dir + "/root").c_str(), &st) != 0) {
    ADD_FAILURE() << "TLP's package is not unpacked in " << dir << ": run scripts/tlp-reference.sh " << dir
                  << " (scripts/test.sh does)";
    return std::nullopt;
  }
  TLPReference ref{dir + "/root", testing::ReadWholeFile(dir + "/version"), {}};
  while (!ref.version.empty() && (ref.version.back() == '\n' || ref.version.back() == ' ')) ref.version.pop_back();
  // A Debian version may begin with an epoch ("1:"), which is no part of TLP's.
  std::string upstream = ref.version.substr(ref.version.find(':') == std::string::npos ? 0 : ref.version.find(':') + 1);
  auto release = ParseRelease(upstream);
  if (!release) {
    ADD_FAILURE() << "the version of TLP's package in " << dir << " is not readable: " << ref.version;
    return std::nullopt;
  }
  ref.release = *release;
  return ref;
}

}  // namespace kelvora::tlp::testutil
