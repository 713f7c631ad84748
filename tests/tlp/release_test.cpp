#include "tlp/release.h"

#include <string>

#include <gtest/gtest.h>

namespace kelvora::tlp {
namespace {

// The version each release of TLP tells, in the words it tells it.
TEST(ReleaseTest, VersionFromWhatTLPSays) {
  struct Case {
    const char* output;
    const char* version;  // "" when none
  };
  const Case outputs[] = {
      {"TLP version 1.10.2\n", "1.10.2"},  // 1.7 and later
      {"TLP version 1.8.0", "1.8.0"},
      {"TLP 1.6.1", "1.6.1"},               // the form the old tests assumed
      {"TLP version 1.9.0-beta.1", "1.9.0-beta.1"},
      {"", ""},
      {"Error: unknown command \"--version\".", ""},  // 1.5 and 1.6, on standard error
      {"TLP version", ""},
      {"TLP version v1.10", ""},
  };
  for (const Case& c : outputs) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(VersionFromOutput(c.output), c.version);
  }
  const Case funcBases[] = {
      {"#!/bin/sh\n# tlp-func-base\nreadonly TLPVER=\"1.5.0\"\nreadonly RUNDIR=/run/tlp\n", "1.5.0"},
      {"TLPVER=\"1.10.2\"\n", "1.10.2"},
      {"  readonly TLPVER='1.8.0'\n", "1.8.0"},
      {"readonly TLPVERSION=\"2\"\n", ""},
      {"# readonly TLPVER=\"1.5.0\"\n", ""},
      {"", ""},
  };
  for (const Case& c : funcBases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(VersionFromFuncBase(c.output), c.version);
  }
}

}  // namespace
}  // namespace kelvora::tlp
