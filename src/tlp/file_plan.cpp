/*
 * Builds the plan of a TLP file in two stages and answers questions about the result. PlanFile
 * checks the configuration, turns it into what the file can hold, and sorts the user's own
 * settings into those that add to it and those that contradict it. KeepOwnSettings or
 * DropOwnSettings then settles the contradictions, and SettlePlan formats, validates and merges
 * the outcome. PlannedChanges and NothingToChange compare the Before and After merges, so they
 * mean something only after SettlePlan. PlanRestore makes the same comparison for a backup and
 * needs no FilePlan.
 */
#include "tlp/file_plan.h"

#include <algorithm>

#include "tlp/changes.h"
#include "tlp/check.h"
#include "tlp/config_paths.h"
#include "tlp/own_settings.h"
#include "tlp/review.h"
#include "tlp/validation.h"
#include "utils/cleanup.h"
#include "utils/text.h"

namespace kelvora::tlp {
namespace {

// What TLP takes from its other files (its defaults, /etc/tlp.d), which the
// new file does not replace: a half of a threshold pair there stands in for
// one the configuration leaves out.
types::StringMap takenElsewhere(const TLPConfigFiles& files) {
  types::StringMap elsewhere;
  for (const auto& [name, setting] : MergeConfig(files, std::nullopt)) elsewhere[name] = setting.Value;
  return elsewhere;
}

// In a file Kelvora wrote, the settings outside the section it kept are the
// previous configuration, which the new one replaces: said when there are
// any.
std::string previousConfigurationNote(const TLPConfigFiles& files, const MergedConfig& before,
                                      const OwnSettings& own) {
  if (!files.User || !IsGeneratedFile(*files.User)) return {};
  std::size_t previous = 0;
  for (const auto& [name, setting] : before) {
    // A setting whose merged value comes from another file is not counted, nor is one that is
    // offered for keeping anyway.
    if (setting.SourceText() == files.UserPath && !own.Settings.contains(name)) ++previous;
  }
  if (previous == 0) return {};
  return "\nThe current file was written by Kelvora: its " + utils::CountText(previous, "setting") +
         " outside the section it kept are the previous configuration, which the new one replaces.\n";
}

// The user's own settings that the new configuration does not set, or sets
// otherwise: offered for keeping, unless TLP would not take them.
void planOwnSettings(FilePlan& plan, const OwnSettings& own, const types::TLPConfiguration& configuration,
                     std::optional<Release> release, const types::StringMap& typed) {
  types::StringMap offered;
  for (const auto& [name, value] : own.Settings) {
    auto set = plan.Written.Settings.find(name);
    // With A=1 in the user's file and A=2 in the configuration, A is offered with 1, unless A was
    // typed in this run. With A=2 in both there is nothing to ask.
    if (set == plan.Written.Settings.end() || (set->second != value && !typed.contains(name))) {
      offered[name] = value;
    }
  }
  std::vector<Finding> notKept = CheckSettings(offered, release, configuration.SystemInfo, false);
  std::erase_if(notKept, [](const Finding& f) { return !LeavesOut(f); });
  plan.KeepBlock = previousConfigurationNote(*plan.Files, plan.Before, own);
  // The block is built while `offered` still holds the refused settings, because it is given them
  // together with their findings; they are erased only afterwards.
  plan.KeepBlock += KeptSettingsBlock(offered, notKept, plan.Written.Settings, own.File, own.Ignored);
  for (const Finding& f : notKept) offered.erase(f.Key);
  // Each name goes to one place only: ChangedOwn when the configuration sets it too, Kept
  // otherwise. So Kept and Written share no name.
  for (auto& [name, value] : offered) {
    (plan.Written.Settings.contains(name) ? plan.ChangedOwn : plan.Extras.Kept)[name] = std::move(value);
  }
  plan.OwnFile = own.File;
  plan.OwnIgnored = own.Ignored;
}

}  // namespace

FilePlan PlanFile(std::optional<Release> release, utils::Result<TLPConfigFiles> files,
                  const types::TLPConfiguration& configuration, const types::StringMap& typed) {
  FilePlan plan;
  std::optional<types::StringMap> elsewhere;
  if (files) elsewhere = takenElsewhere(*files);
  const std::vector<Finding> findings = CheckSettings(configuration.Settings, release, configuration.SystemInfo, true,
                                                      elsewhere ? &*elsewhere : nullptr);
  FileSettings file = SettingsForFile(configuration.Settings, configuration.Rationale, findings);
  plan.Written = configuration;
  plan.Written.Settings = std::move(file.Settings);
  plan.Written.Rationale = std::move(file.Rationale);
  plan.Extras.LeftOut = std::move(file.LeftOut);
  for (std::string block : {FindingsBlock(configuration.Settings, findings),
                            RenamesBlock(configuration.Settings, findings),
                            NotesBlock(configuration.Settings, findings)}) {
    if (!block.empty()) plan.Findings.push_back(std::move(block));
  }
  // The findings above are filled in even when TLP's files cannot be read; only the comparison
  // with those files is missing from such a plan.
  if (!files) {
    plan.Unreadable = files.error();
    return plan;
  }
  // The merge has to come before the move on the next line, and planOwnSettings needs both Files
  // and Before in place.
  plan.Before = MergeConfig(*files);
  plan.Files = std::move(*files);
  auto own = UsersOwnSettings(*plan.Files, plan.Before);
  if (!own) {
    // Files and Before stay filled here, so Files being set does not mean that Unreadable is
    // empty.
    plan.Unreadable = own.error();
  } else {
    planOwnSettings(plan, *own, configuration, release, typed);
  }
  return plan;
}

std::size_t OfferedCount(const FilePlan& plan) { return plan.Extras.Kept.size() + plan.ChangedOwn.size(); }

void KeepOwnSettings(FilePlan& plan) {
  for (auto& [name, value] : plan.ChangedOwn) {
    // The configuration's entry goes, so that the file does not set the name twice with different
    // values.
    plan.Written.Settings.erase(name);
    plan.Written.Rationale.erase(name);
    plan.Extras.Kept[name] = std::move(value);
  }
  plan.ChangedOwn.clear();
}

// Not to be called after KeepOwnSettings, which has already erased the configuration's values for
// the changed names: they would then be in neither place.
void DropOwnSettings(FilePlan& plan) {
  plan.Extras.Kept.clear();
  plan.ChangedOwn.clear();
  plan.KeepOwn = false;
}

utils::Status ValidateFile(const types::TLPConfiguration& config, const FileExtras& extras) {
  // Kept settings alone do not make a valid file.
  if (config.Settings.empty()) return utils::Fail("configuration has no settings");
  for (const types::StringMap* settings : {&config.Settings, &extras.Kept}) {
    for (const auto& [key, value] : *settings) {
      if (auto ok = ValidateSetting(key, value); !ok) return ok;
    }
  }
  return {};
}

// Call it after the keep question is answered, since later edits to Written or Extras do not reach
// Text.
void SettlePlan(FilePlan& plan, std::string_view generatedAt) {
  utils::InterruptibleWork work;
  plan.Text = FormatConfigFile(plan.Written, generatedAt, plan.Extras);
  plan.Valid = ValidateFile(plan.Written, plan.Extras);
  // The new file in place of the current one, the other files as read.
  if (plan.Files) plan.After = MergeConfig(*plan.Files, plan.Text);
}

std::string PlannedChanges(const FilePlan& plan) {
  if (!plan.Files) return {};
  utils::InterruptibleWork work;
  return ChangesBlock(plan.Before, plan.After, plan.Files->UserPath);
}

bool NothingToChange(const FilePlan& plan) {
  if (!plan.Files || !plan.Valid) return false;
  // Only names and values count: a setting that moves to another file with the same value is no
  // change.
  return std::ranges::equal(plan.Before, plan.After, [](const auto& a, const auto& b) {
    return a.first == b.first && a.second.Value == b.second.Value;
  });
}

types::StringMap PlannedSettings(const FilePlan& plan) { return FileSettingsOf(plan.Written, plan.Extras); }

RestorePlan PlanRestore(const TLPConfigFiles& files, const std::string& target, const std::string& content) {
  RestorePlan plan;
  plan.Before = MergeConfig(files);
  plan.ReadByTLP = target == files.UserPath || target == TLPConfPath;
  // A file TLP does not read changes nothing, so After equals Before and Expected stays empty.
  if (!plan.ReadByTLP) {
    plan.After = plan.Before;
    return plan;
  }
  TLPConfigFiles restored = files;
  // The copy names `target` as the user's file, so that the restored settings can be recognised by
  // their source below. One that another file overrides is not expected from the restored file.
  restored.UserPath = target;
  restored.User = content;
  plan.After = MergeConfig(restored);
  for (const auto& [name, setting] : plan.After) {
    if (setting.From(target)) plan.Expected[name] = setting.Value;
  }
  return plan;
}

}  // namespace kelvora::tlp
