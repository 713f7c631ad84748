// The catalog of TLP's settings: every parameter TLP has read from release 1.3
// (the first row of the release traits) to release 1.10, the values each
// accepts, the release that brought it and, for a parameter TLP no longer
// reads under its name, the release that renamed or removed it. It is one
// table of fixed data (catalog.cpp), taken from TLP's configuration template,
// its intrinsic defaults, its rename table and its settings documentation; a
// test holds it to the files of TLP's own package. It is the one source of
// the renames (RenamesIn): the merge and the check both take them from here.
//
// A release "1.3" in the table means 1.3 or earlier: the catalog begins there.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tlp/release.h"

namespace kelvora::tlp {

enum class ValueKind {
  Word,         // exactly one of Words
  WordList,     // one or more of Words, separated by blanks
  Integer,      // one decimal integer from Min to Max
  WordOrInteger,  // one of Words, or one decimal integer from Min to Max
  IntegerList,  // blank-separated integers from Min to Max or Words, one per disk
  Names,        // blank-separated names: devices, ids, addresses, drivers
  USBIDs,       // blank-separated USB IDs as sysfs writes them: 046d:c52b
  Text,         // anything a line of TLP's file can hold
};

// What a parameter accepts. The empty value is always accepted: it is TLP's
// way to leave a feature unconfigured ("PARAM=\"\"").
struct ValueSpec {
  ValueKind Kind = ValueKind::Text;
  std::span<const std::string_view> Words;
  int64_t Min = 0;
  int64_t Max = 0;
  // The words are compared without regard to case (TLP upper-cases first).
  bool AnyCase = false;
};

// One parameter, or one numbered family of parameters: a Stem followed by each
// number from FirstNumber to LastNumber (START_CHARGE_THRESH_BAT0, ..._BAT1).
struct Parameter {
  std::string_view Stem;
  ValueSpec Values;
  Release Since;
  // The first release that no longer reads the parameter under this name.
  std::optional<Release> Until;
  // The name TLP reads this one as from release Until on; empty when the
  // parameter was removed.
  std::string_view RenamedTo;
  std::string_view Note;
  int FirstNumber = -1;  // -1: a single parameter named Stem
  int LastNumber = -1;

  bool Numbered() const { return FirstNumber >= 0; }
  // Every name the entry stands for: Stem, or Stem with each number.
  std::vector<std::string> Names() const;
};

// The table, one entry per parameter or numbered family, grouped as TLP's
// configuration template groups them.
std::span<const Parameter> Parameters();

// The entry of a concrete name (numbered names included); nullptr when TLP
// has no parameter of that name in any release of the catalog.
const Parameter* FindParameter(std::string_view name);

// The old names `release` reads under new ones, as its rename table
// (/usr/share/tlp/rename.conf) gives them: old name -> new name.
std::map<std::string, std::string> RenamesIn(Release release);

// Whether `value` is one TLP accepts for the parameter.
bool Accepts(const ValueSpec& spec, std::string_view value);
// A USB ID as TLP compares it with a device's idVendor:idProduct: four hex
// digits, a colon, four more, in lower case as sysfs writes them (or in any
// case, with `anyCase`).
bool IsUSBID(std::string_view word, bool anyCase = false);
// What TLP writes to the kernel for a CPU_ENERGY_PERF_POLICY_* value: its old
// words translated (balance-performance, normal, balance-power, powersave);
// nothing for a number, an HWP.EPP value the kernel takes as it is.
std::optional<std::string_view> KernelEnergyPolicy(std::string_view value);

// What a parameter accepts, as a phrase: "one of: on, off", "an integer from
// 0 to 100", ...
std::string Describe(const ValueSpec& spec);

}  // namespace kelvora::tlp
