// Manager is the system's single point of contact with TLP: it reports TLP's
// set-up, installs it, and validates, backs up, writes and applies a
// configuration file. It holds nothing but its logger (component=tlp) and looks
// at the machine afresh on every call.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "system/info.h"
#include "tlp/config_file.h"
#include "tlp/file_plan.h"
#include "tlp/merged_config.h"
#include "tlp/release.h"
#include "tlp/validation.h"
#include "tlp/tlp_stat.h"
#include "types/types.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/logger.h"

namespace kelvora::tlp {

// What an apply (or a restore) did once the new file was in place. The file
// is written whenever a result is returned; whether TLP took it is Reloaded().
struct ApplyResult {
  // The file written: /etc/tlp.conf, or /etc/default/tlp.
  std::string ConfigPath;
  // Where the previous content was saved; empty when there was no file.
  std::string BackupPath;
  // Set when `tlp start` failed or ran out of time ("exit status 1",
  // "timed out after 120s").
  std::optional<utils::Error> ReloadError;
  // TLP's own account on standard error: its last 4 KiB, trimmed; may be
  // empty, also when the reload failed.
  std::string ReloadMessage;
  // What a `tlp start` that succeeded printed ("TLP started in AC mode
  // (auto)."), trimmed; may be empty.
  std::string ReloadOutput;

  bool Reloaded() const { return !ReloadError.has_value(); }
};

// Another power manager whose service is active beside TLP.
struct PowerManagerService {
  std::string Name;  // "power-profiles-daemon", "tuned", ...
  std::string Unit;  // the systemd unit found active
  bool operator==(const PowerManagerService&) const = default;
};

class Manager {
 public:
  // `root` prefixes the configuration file paths; only tests set it.
  Manager(const utils::Logger& logger, std::string root);

  // TLP's set-up: ProbeTLP, and the file fields from one reading of TLP's
  // files by the release's grammar (DescribeConfigFile).
  utils::Result<types::TLPStatus> GetStatus(const utils::Context& ctx) const;
  // Whether TLP is installed, its version and whether its service is
  // active; the file fields are left empty.
  types::TLPStatus ProbeTLP() const;
  // The installed TLP's version number ("1.10.2"): from `tlp --version`, or,
  // when that fails or names none, from TLP's own tlp-func-base; empty when
  // neither tells.
  std::string InstalledVersion() const;

  // The power managers that set the same knobs as TLP and whose service is
  // active: power-profiles-daemon, tuned, auto-cpufreq, laptop-mode-tools,
  // system76-power, in that order. Empty when none is, and when systemctl is
  // missing, fails or runs out of time.
  std::vector<PowerManagerService> ActivePowerManagers(const utils::Context& ctx) const;

  // The commands Install runs for `sysInfo`, each as one line of words, in
  // the order run; empty for a package manager it does not support.
  std::vector<std::string> InstallCommands(const system::Info& sysInfo) const;
  utils::Status Install(const utils::Context& ctx, const system::Info& sysInfo) const;

  // The file an apply replaces, the one the installed release reads as its
  // own: /etc/tlp.conf when it exists; otherwise /etc/default/tlp when the
  // release still reads that file (up to 1.9) or is not known, and
  // /etc/tlp.conf for a later release.
  std::string ConfigTarget(std::optional<Release> release = std::nullopt) const;
  // Whether this process may write the TLP file: a failure says to run as
  // root (or why else the directory cannot be written).
  utils::Status CheckWriteAccess(std::optional<Release> release = std::nullopt) const;

  // Validates, then InstallConfigFile with the file made from `config` and
  // `extras` (the kept settings of the previous file, the names of those left
  // out).
  utils::Result<ApplyResult> ApplyConfig(const utils::Context& ctx, const types::TLPConfiguration* config,
                                         std::optional<Release> release = std::nullopt,
                                         const FileExtras& extras = {}) const;
  utils::Status ValidateConfig(const types::TLPConfiguration* config) const;
  // The same for a settled plan's file (file_plan.h), checked and formatted
  // once already: "configuration validation failed: %w" when its check
  // refused it; otherwise InstallConfigFileAt with its text at `configPath`
  // (root included).
  utils::Result<ApplyResult> ApplyPlan(const utils::Context& ctx, const FilePlan& plan,
                                       const std::string& configPath) const;

  // Puts `content` in place of the TLP file, byte for byte, and asks TLP to
  // apply it: the file in place is backed up first (a failed backup stops
  // everything: "failed to backup existing configuration: %w"), the new
  // content replaces it crash-safely ("failed to write configuration: %w"),
  // then `tlp start` runs with a time limit. A failed `tlp start` is no
  // error: the result says so.
  utils::Result<ApplyResult> InstallConfigFile(const utils::Context& ctx, std::string_view content,
                                               std::optional<Release> release = std::nullopt) const;
  // The same for the file at `configPath` (root included): a backup goes
  // back to the file it was made of.
  // `current`, when given, is the content of the file in place, as read and
  // found unchanged since (ChangedSinceRead): the backup copies those bytes
  // rather than read the file again.
  utils::Result<ApplyResult> InstallConfigFileAt(const utils::Context& ctx, const std::string& configPath,
                                                 std::string_view content,
                                                 std::optional<std::string_view> current = std::nullopt) const;

  // Whether TLP's service will start at boot (`systemctl is-enabled tlp`):
  // false when disabled or masked, nothing when systemctl does not tell.
  std::optional<bool> ServiceEnabled() const;

  // The settings TLP uses, as `tlp-stat -c` reports them (10 s limit); the
  // error of the call when tlp-stat is missing, fails or runs out of time,
  // and an error too when its output was cut or holds no setting line.
  utils::Result<ReportedConfig> UsedSettings(const utils::Context& ctx) const;

 private:
  utils::Logger logger_;
  std::string root_;
};

Manager NewManager(const utils::Logger& logger, std::string root = "");

// The file fields of `status` from TLP's files as read below `root`: the
// first of /etc/tlp.conf and /etc/default/tlp that is there, its time, and
// its settings as the installed release reads them when the reading holds
// its content (empty when it cannot be read).
void DescribeConfigFile(types::TLPStatus& status, const std::string& root, const utils::Result<TLPConfigFiles>& files);

}  // namespace kelvora::tlp
