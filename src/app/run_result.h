// The run's result (--result FILE): a JSON report of what one run did, written
// at its end whatever the end, for programs that apply configurations on many
// machines. The driver fills a RunReport as the run goes; the entry point adds
// the exit status and the failure, and writes it.
//
//   {
//     "changed": true,              the TLP file was replaced
//     "file": "/etc/tlp.conf",      the TLP file (null before it is known)
//     "backup": "/etc/tlp.conf.backup.1767600000",  or null
//     "settings": {"TLP_ENABLE": "1", ...},  the settings of the file written
//     "left_out": [{"key": "...", "value": "...", "reason": "..."}],
//     "tlp_uses_all": true,         null when it was not or could not be checked
//     "not_used": [{"key": "...", "approved": "...", "used": "..." or null,
//                   "source": "..." or null}],
//     "kernel_mismatches": ["CPU_ENERGY_PERF_POLICY_ON_BAT: approved power, ..."],
//     "exit_status": 0,
//     "error": "failed to ..."      only when the run failed
//   }
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tlp/config_file.h"
#include "tlp/tlp_stat.h"
#include "types/types.h"
#include "utils/error.h"

namespace kelvora::app {

struct RunReport {
  bool Changed = false;
  std::string File;    // empty: not known
  std::string Backup;  // empty: none
  types::StringMap Settings;
  std::vector<tlp::LeftOutSetting> LeftOut;
  std::optional<bool> TLPUsesAll;
  std::vector<tlp::Mismatch> NotUsed;
  std::vector<std::string> KernelMismatches;
};

// The JSON text of the report with the run's end, ending in a line feed.
std::string FormatRunResult(const RunReport& report, int exitStatus, const std::optional<std::string>& error);

// Writes the text to `path` crash-safely: "failed to write result PATH: %w".
utils::Status WriteRunResult(const std::string& path, const std::string& text);

}  // namespace kelvora::app
