#include "app/application.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/client.h"
#include "ai/provider.h"
#include "app/apply_report.h"
#include "app/measure.h"
#include "app/readback.h"
#include "app/run_lock.h"
#include "config/preferences.h"
#include "config/rules.h"
#include "system/detector.h"
#include "system/inventory.h"
#include "system/kernel_state.h"
#include "tlp/changes.h"
#include "tlp/check.h"
#include "tlp/config_file.h"
#include "tlp/machine_knobs.h"
#include "tlp/merged_config.h"
#include "tlp/own_settings.h"
#include "tlp/review.h"
#include "tlp/setting_rules.h"
#include "utils/cleanup.h"
#include "utils/secrets.h"
#include "utils/text.h"

namespace kelvora::app {

utils::Status Application::Run() {
  logger_.Info("Starting Kelvora", {{"version", AppVersion}});
  displayWelcome();

  auto info = system::DetectSystem(ctx_, root_);
  if (auto stop = interrupted()) return std::unexpected(*stop);
  if (!info) return utils::Wrap("failed to detect system", info.error());
  logger_.Info("System detected",
               {{"distro", info->Distribution}, {"version", info->Version}, {"arch", info->Architecture}});

  tlp::Manager manager = tlp::NewManager(logger_, root_);
  // A dry run changes nothing: it needs no right to write and takes no lock.
  std::optional<utils::FileLock> runLock;
  if (!settings_.DryRun) {
    // Before the first question: a run that could never write the file must
    // not ask everything and call the service first.
    if (auto writable = manager.CheckWriteAccess(); !writable) return writable;
    // Held until the run ends: no other run reads or replaces the TLP file
    // meanwhile.
    auto lock = TakeRunLock(root_);
    if (!lock) return std::unexpected(lock.error());
    runLock.emplace(std::move(*lock));
  }
  // So is a plan that could not be saved.
  if (settings_.SavePlan) {
    if (auto writable = CheckPlanWritable(*settings_.SavePlan); !writable) return writable;
  }
  // A key file that cannot serve is found before the first question.
  if (settings_.KeyFile) {
    auto key = ai::ReadKeyFile(*settings_.KeyFile);
    if (!key) return utils::Wrap("failed to configure AI client", key.error());
    utils::HideSecret(*key);
    fileKey_ = std::move(*key);
  }
  auto status = utils::Interruptibly([&] { return manager.GetStatus(ctx_); });
  if (!status) return utils::Wrap("failed to check TLP status", status.error());
  if (!status->Installed && settings_.DryRun) {
    console_.Print("TLP is not installed on your system. A real run would offer to install it.\n");
  } else if (!status->Installed) {
    if (auto installed = handleTLPInstallation(manager, *info); !installed) {
      if (auto stop = interrupted()) return std::unexpected(*stop);
      return utils::Wrap("failed to handle TLP installation", installed.error());
    }
    // The installation has brought TLP's own file and version.
    status = manager.GetStatus(ctx_);
    if (!status) return utils::Wrap("failed to check TLP status", status.error());
  }
  // The release decides which file TLP reads as its own.
  const auto release = tlp::ParseRelease(status->Version);
  if (!settings_.DryRun && manager.ConfigTarget(release) != manager.ConfigTarget()) {
    if (auto writable = manager.CheckWriteAccess(release); !writable) return writable;
  }

  auto sysInfo = utils::Interruptibly([&] { return system::GatherSystemInfo(ctx_, root_); });
  if (!sysInfo) return utils::Wrap("failed to gather system information", sysInfo.error());
  if (sysInfo->CPU.Cores == 0) {
    logger_.Warn("Could not read the processors of this machine", {{"file", "/proc/cpuinfo"}});
  }
  sysInfo->TLPStatus = *status;  // the release the settings are asked for

  // After an interrupt the console asks nothing more, and no step that
  // sends a request or changes the machine starts: each step that follows a
  // question looks first.
  if (auto stop = interrupted()) return std::unexpected(*stop);
  if (const auto& plan = settings_.AppliedPlan) {
    // In place of the questions and the service: where the settings come
    // from.
    logger_.Info("Applying a saved plan", {{"file", settings_.PlanFile},
                                           {"provider", plan->Provider},
                                           {"model", plan->Model},
                                           {"made_on_tlp", plan->MadeOnTLPRelease}});
  }
  auto configuration = settings_.AppliedPlan
                           ? utils::Result<types::TLPConfiguration>(PlanConfiguration(*settings_.AppliedPlan, *sysInfo))
                           : generateConfiguration(*sysInfo);
  if (!configuration) return std::unexpected(configuration.error());

  Review checked = utils::Interruptibly([&] { return review(manager, *status, *configuration); });
  if (settings_.AppliedPlan) applyPlanKeepRule(checked);
  report_.File = manager.ConfigTarget(release).substr(root_.size());
  report_.LeftOut = checked.extras.LeftOut;
  if (settings_.DryRun) {
    if (auto shown = showDryRun(manager, *status, *configuration, checked); !shown) return shown;
    report_.Settings = tlp::FileSettingsOf(checked.written, checked.extras);
    return savePlan(*configuration, checked, *status);
  }
  // A file of TLP's that cannot be read would have its settings dropped
  // unseen: nothing is asked, nothing is written.
  if (checked.unreadable) return std::unexpected(*checked.unreadable);
  auto approved = presentReview(*configuration, checked, !settings_.Yes);
  if (auto stop = interrupted()) return std::unexpected(*stop);
  if (!approved) return utils::Wrap("failed to present configuration", approved.error());
  // The keep question has been answered: these are the file's settings.
  const types::StringMap approvedSettings = tlp::FileSettingsOf(checked.written, checked.extras);
  report_.Settings = approvedSettings;
  if (auto saved = savePlan(*configuration, checked, *status); !saved) return saved;
  // The file the run would write makes TLP use what it uses now: nothing is
  // backed up, written or started, and what TLP uses is still checked.
  const bool unchanged = nothingToChange(manager, checked);
  std::optional<tlp::ApplyResult> applied;
  if (!unchanged) {
    // Under the run lock, right before the backup: what is replaced is what
    // was reviewed. Another run (whose lock was unlinked meanwhile) or a hand
    // may have changed TLP's files while the questions waited.
    if (checked.files) {
      if (auto changed = tlp::ChangedSinceRead(root_, *checked.files)) {
        return utils::Wrap("failed to apply configuration",
                           utils::Error(*changed + " changed since it was reviewed; nothing was written; run kelvora again"));
      }
    }
    auto installed = manager.ApplyConfig(ctx_, &checked.written, release, checked.extras);
    if (!installed) {
      if (auto stop = interrupted()) return std::unexpected(*stop);
      return utils::Wrap("failed to apply configuration", installed.error());
    }
    applied = std::move(*installed);
    report_.Changed = true;
    report_.Backup = applied->BackupPath.substr(applied->BackupPath.empty() ? 0 : root_.size());
    if (!applied->Reloaded()) {
      console_.Print(NotAppliedText(*applied));
      return utils::Wrap("failed to apply configuration",
                         utils::Error("TLP did not apply the new configuration", *applied->ReloadError));
    }
  }
  // An interrupt during `tlp start`, `tlp-stat -c` or the read-back ends the
  // run once that step is done: the file is in place, and how to go back is
  // said.
  auto endIfInterrupted = [&]() -> std::optional<utils::Error> {
    auto stop = interrupted();
    if (stop && applied) console_.Print(InterruptedAfterApplyText(*applied));
    return stop;
  };
  if (auto stop = endIfInterrupted()) return std::unexpected(*stop);
  auto used = manager.UsedSettings(ctx_);
  if (auto stop = endIfInterrupted()) return std::unexpected(*stop);
  std::vector<tlp::Mismatch> mismatches;
  if (used) mismatches = tlp::CompareWithTLP(approvedSettings, *used);
  if (used) report_.TLPUsesAll = mismatches.empty();
  report_.NotUsed = mismatches;
  if (!mismatches.empty()) {
    console_.Print((applied ? NotUsedText(mismatches, *applied) : NotUsedLines(mismatches)) +
                   PowerManagersReminder(checked.powerManagers));
    return utils::Wrap(unchanged ? "failed to check configuration" : "failed to apply configuration",
                       utils::Error("TLP does not use " + std::to_string(mismatches.size()) +
                                    " of the approved settings"));
  }
  const system::KernelPowerState kernelNow = system::ReadKernelPowerState(sysInfo->Power, root_);
  report_.KernelMismatches = tlp::KernelMismatches(approvedSettings, kernelNow);
  if (auto stop = endIfInterrupted()) return std::unexpected(*stop);
  // What the machine will do: the batteries' charge levels, and whether TLP
  // applies the settings at boot.
  const std::string machineWillDo = ThresholdLines(approvedSettings, kernelNow) + ServiceNote(manager.ServiceEnabled());
  if (unchanged) {
    if (!used) logger_.Warn("Could not check which settings TLP uses", {{"error", used.error()}});
    console_.Print("\n" + std::string(NothingToChangeText) + KernelMismatchBlock(report_.KernelMismatches) +
                   machineWillDo);
    return {};
  }

  // The manager has logged the same message with component=tlp; this one is
  // the run's own.
  logger_.Info("TLP configuration applied successfully");
  console_.Print(TLPSaidText(*applied) + machineWillDo);
  console_.Print("\n✓ TLP configuration has been successfully applied!\n");
  console_.Print("Your system is now optimized for your specified use case.\n");
  if (used) {
    console_.Print(UsedAllText(approvedSettings.size()));
  } else {
    logger_.Warn("Could not check which settings TLP uses", {{"error", used.error()}});
  }
  // What the kernel reports now, for what TLP should have set.
  console_.Print(KernelMismatchBlock(report_.KernelMismatches));
  // Whether it helps: the draw measured with the configuration replaced, and
  // how to measure the new one; the other power managers at work stay last.
  console_.Print(UndoLines(*applied) +
                 MeasureTieIn(checked.files ? std::optional(checked.before) : std::nullopt, root_) +
                 "To see the settings TLP now uses: tlp-stat -c\n" + PowerManagersReminder(checked.powerManagers));
  return {};
}

utils::Result<types::TLPConfiguration> Application::generateConfiguration(const types::SystemInfo& sysInfo) {
  auto preferences = getUserPreferences(sysInfo.Power.Governors);
  if (auto stop = interrupted()) return std::unexpected(*stop);
  if (!preferences) return utils::Wrap("failed to get user preferences", preferences.error());
  preferences_ = std::move(*preferences);

  auto client = configureAIClient();
  if (auto stop = interrupted()) return std::unexpected(*stop);
  if (!client) return utils::Wrap("failed to configure AI client", client.error());
  client_ = std::move(*client);

  auto configuration = client_->GenerateConfig(ctx_, sysInfo, *preferences_);
  if (auto stop = interrupted()) return std::unexpected(*stop);
  if (!configuration) return utils::Wrap("failed to generate TLP configuration", configuration.error());
  return configuration;
}

Application::Review Application::review(const tlp::Manager& manager, const types::TLPStatus& status,
                                        const types::TLPConfiguration& configuration) {
  Review result;
  const auto release = tlp::ParseRelease(status.Version);
  auto files = tlp::ReadTLPConfigFiles(root_, release);
  // What TLP takes from its other files (its defaults, /etc/tlp.d), which
  // the new file does not replace: a half of a threshold pair there stands
  // in for one the configuration leaves out.
  types::StringMap elsewhere;
  if (files) {
    tlp::TLPConfigFiles others = *files;
    others.User.reset();
    for (const auto& [name, setting] : tlp::MergeConfig(others)) elsewhere[name] = setting.Value;
  }
  const std::vector<tlp::Finding> findings =
      tlp::CheckSettings(configuration.Settings, status.Version, configuration.SystemInfo, true, &elsewhere);
  tlp::FileSettings file = tlp::SettingsForFile(configuration.Settings, configuration.Rationale, findings);
  result.written = configuration;
  result.written.Settings = std::move(file.Settings);
  result.written.Rationale = std::move(file.Rationale);
  result.extras.LeftOut = std::move(file.LeftOut);

  auto add = [&result](std::string block) {
    if (!block.empty()) result.findings.push_back(std::move(block));
  };
  add(tlp::FindingsBlock(configuration.Settings, findings));
  add(tlp::RenamesBlock(configuration.Settings, findings));
  add(tlp::NotesBlock(configuration.Settings, findings));
  if (!files) {
    result.unreadable = files.error();
  } else {
    result.before = tlp::MergeConfig(*files);
    // The user's own settings that the new configuration does not set, or
    // sets otherwise: offered for keeping, unless TLP would not take them.
    auto own = tlp::UsersOwnSettings(root_, *files, result.before);
    if (!own) {
      result.unreadable = own.error();
    } else {
      // A value typed in this run's questions is newer than the file's.
      const types::StringMap typedValues = configuration.Preferences != nullptr
                                               ? config::CustomTLPSettings(*configuration.Preferences)
                                               : types::StringMap();
      auto typed = [&typedValues](const std::string& name) { return typedValues.contains(name); };
      types::StringMap offered;
      for (const auto& [name, value] : own->Settings) {
        auto set = result.written.Settings.find(name);
        if (set == result.written.Settings.end() || (set->second != value && !typed(name))) offered[name] = value;
      }
      std::vector<tlp::Finding> notKept = tlp::CheckSettings(offered, status.Version, configuration.SystemInfo, false);
      std::erase_if(notKept, [](const tlp::Finding& f) { return !tlp::LeavesOut(f); });
      if (files->User && tlp::IsGeneratedFile(*files->User)) {
        std::size_t previous = 0;
        for (const auto& [name, setting] : result.before) {
          if (setting.SourceText() == files->UserPath && !own->Settings.contains(name)) ++previous;
        }
        if (previous > 0) {
          result.keepBlock =
              "\nThe current file was written by Kelvora: its " + std::to_string(previous) +
              (previous == 1 ? " setting" : " settings") +
              " outside the section it kept are the previous configuration, which the new one replaces.\n";
        }
      }
      result.keepBlock += tlp::KeptSettingsBlock(offered, notKept, result.written.Settings, own->File, own->Ignored);
      for (const tlp::Finding& f : notKept) offered.erase(f.Key);
      for (auto& [name, value] : offered) {
        (result.written.Settings.contains(name) ? result.changedOwn : result.extras.Kept)[name] = std::move(value);
      }
      result.ownFile = own->File;
      result.ownIgnored = own->Ignored;
    }
    result.files = std::move(*files);
  }
  result.powerManagers = manager.ActivePowerManagers(ctx_);
  return result;
}

tlp::MergedConfig Application::mergedAfter(const Review& review) const {
  // The new file in place of the current one, the other files as read.
  const std::string next = tlp::FormatConfigFile(review.written, "", review.extras);
  return tlp::MergeConfig(*review.files, next);
}

std::string Application::changesBlock(const Review& review) const {
  if (!review.files) return {};
  utils::InterruptibleWork work;
  return tlp::ChangesBlock(review.before, mergedAfter(review), review.files->UserPath);
}

bool Application::nothingToChange(const tlp::Manager& manager, const Review& review) const {
  // Without TLP's files as they are, nothing is known to be the same; and
  // what the apply would refuse is refused there, as ever.
  if (!review.files || !manager.ValidateConfig(&review.written)) return false;
  for (const auto& [key, value] : review.extras.Kept) {
    if (!tlp::ValidateSetting(key, value)) return false;
  }
  const tlp::MergedConfig after = utils::Interruptibly([&] { return mergedAfter(review); });
  return std::ranges::equal(review.before, after, [](const auto& a, const auto& b) {
    return a.first == b.first && a.second.Value == b.second.Value;
  });
}

std::size_t Application::offeredCount(const Review& review) {
  return review.extras.Kept.size() + review.changedOwn.size();
}

void Application::keepChanged(Review& review) {
  for (auto& [name, value] : review.changedOwn) {
    review.written.Settings.erase(name);
    review.written.Rationale.erase(name);
    review.extras.Kept[name] = std::move(value);
  }
  review.changedOwn.clear();
}

void Application::applyPlanKeepRule(Review& review) const {
  // The plan's own values stand: they are what was approved.
  review.changedOwn.clear();
  const std::size_t count = offeredCount(review);
  review.keepOwn = settings_.AppliedPlan->KeepCurrentSettings;
  review.keepBlock.clear();
  if (count == 0) return;
  const std::string settings = std::to_string(count) + (count == 1 ? " setting" : " settings");
  if (review.keepOwn) {
    review.keepBlock = "\nThe plan keeps the " + settings + " of the current file that it does not set.\n";
  } else {
    review.keepBlock = "\nThe plan drops the " + settings + " of the current file that it does not set.\n";
    review.extras.Kept.clear();
  }
}

utils::Status Application::savePlan(const types::TLPConfiguration& configuration, const Review& review,
                                    const types::TLPStatus& status) const {
  if (!settings_.SavePlan) return {};
  Plan plan;
  if (configuration.Preferences != nullptr) plan.Preferences = *configuration.Preferences;
  if (client_) {
    plan.Provider = client_->Config().Provider;
    plan.Model = client_->Config().Model;
  }
  plan.Description = configuration.Description;
  plan.Settings = configuration.Settings;
  plan.Rationale = configuration.Rationale;
  plan.Warnings = configuration.Warnings;
  plan.KeepCurrentSettings = review.keepOwn;
  plan.MadeOnTLPRelease = status.Version;
  if (configuration.SystemInfo != nullptr) plan.MadeOnPower = configuration.SystemInfo->Power;
  if (auto saved = SavePlan(*settings_.SavePlan, plan); !saved) return saved;
  console_.Print("The plan is saved in " + tlp::OneLine(*settings_.SavePlan) +
                 "; apply it with: kelvora --plan " + tlp::OneLine(*settings_.SavePlan) + "\n");
  return {};
}

utils::Status Application::showDryRun(const tlp::Manager& manager, const types::TLPStatus& status,
                                      const types::TLPConfiguration& configuration, Review& review) {
  if (review.unreadable && !tlp::NeedsRoot(*review.unreadable)) return std::unexpected(*review.unreadable);
  if (auto asked = presentReview(configuration, review, false); !asked) return asked;
  if (auto stop = interrupted()) return std::unexpected(*stop);
  if (review.unreadable) {
    // Without the file's own settings, the file shown would drop them.
    console_.Print("\nDry run: nothing has been changed. Kelvora cannot read " +
                   tlp::OneLine(review.unreadable->Unwrap()->Phrase()) +
                   ".\nA run as root would read it and take its settings into account; the file a run would "
                   "write is not shown without them.\n");
    return {};
  }
  // What a real run would refuse, this one refuses too.
  if (auto valid = manager.ValidateConfig(&review.written); !valid) {
    return utils::Wrap("failed to apply configuration",
                       utils::Error("configuration validation failed", valid.error()));
  }
  const std::string target = manager.ConfigTarget(tlp::ParseRelease(status.Version)).substr(root_.size());
  const std::string file = utils::Interruptibly([&] {
    return tlp::FormatConfigFile(review.written, tlp::FormatLocalTime(std::chrono::system_clock::now()),
                                 review.extras);
  });
  console_.Print("\nDry run: nothing has been changed. A run with these answers would write " + target + " so:\n\n" +
                 file);
  return {};
}

utils::Status Application::presentReview(const types::TLPConfiguration& configuration, Review& review,
                                         bool askApproval) {
  std::vector<std::string> blocks = review.findings;
  auto add = [&blocks](std::string block) {
    if (!block.empty()) blocks.push_back(std::move(block));
  };
  // A plan has decided on the current file's own settings already.
  if (offeredCount(review) == 0 || settings_.AppliedPlan) {
    // The review as it is: what changes, the other power managers, the
    // settings the current file holds that are not kept.
    add(changesBlock(review));
    add(tlp::PowerManagersBlock(review.powerManagers));
    add(review.keepBlock);
    if (askApproval) return presentConfiguration(configuration, blocks);
    console_.Print(tlp::Configuration(configuration).Screen() + utils::Join(blocks, ""));
    return {};
  }
  // The current file's own settings come first, so that the changes then
  // shown are those of the answer.
  add(tlp::PowerManagersBlock(review.powerManagers));
  add(review.keepBlock);
  tlp::Configuration screen(configuration);
  const std::size_t count = offeredCount(review);
  const std::string settings = std::to_string(count) + (count == 1 ? " setting" : " settings");
  const std::string question =
      review.changedOwn.empty() && !review.ownIgnored
          ? "\nKeep the " + settings + " of the current file that the new configuration does not set? (Y/n): "
          : "\nKeep the " + settings + " of " + (review.ownIgnored ? review.ownFile : std::string("the current file")) +
                " listed above? (Y/n): ";
  console_.Print(screen.Screen() + utils::Join(blocks, "") + question);
  const std::string answer = utils::ToLower(console_.ReadWordAnswer());
  if (ctx_.Cancelled()) return utils::Fail("configuration rejected by user");
  if (answer == "n" || answer == "no") {
    review.extras.Kept.clear();
    review.changedOwn.clear();
    review.keepOwn = false;
  } else {
    keepChanged(review);
  }
  console_.Print(changesBlock(review));
  if (!askApproval) return {};
  return screen.AskApproval(console_);
}

std::optional<utils::Error> Application::interrupted() const {
  if (!ctx_.Cancelled()) return std::nullopt;
  return InterruptedError(ctx_.Signal());
}

utils::Error InterruptedError(int signal) {
  const char* name = signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : nullptr;
  return utils::Error(name != nullptr ? std::string("interrupted by ") + name : std::string("interrupted"));
}

void Application::displayWelcome() {
  std::string text = "\n";
  text += AppName;
  text += " v";
  text += AppVersion;
  text += "\n";
  text += AppTagline;
  text +=
      "\n\nThis tool will help you configure TLP (Linux Advanced Power Management) \n"
      "using AI assistance to optimize your system's power management settings.\n\n";
  console_.Print(text);
}

utils::Status Application::handleTLPInstallation(const tlp::Manager& manager, const system::Info& info) {
  console_.Print("TLP is not installed on your system.\n");
  // A plan applied unattended installs only when told to.
  if (settings_.AppliedPlan && settings_.InstallTLP) return manager.Install(ctx_, info);
  if (settings_.AppliedPlan && settings_.Yes) {
    return utils::Fail("TLP is not installed, and --yes installs it only with --install-tlp");
  }
  if (std::vector<std::string> commands = manager.InstallCommands(info); !commands.empty()) {
    std::string text = "Installing it runs these commands:\n";
    for (const std::string& command : commands) text += "  " + command + "\n";
    console_.Print(text);
  }
  console_.Print("Would you like to install it now? (y/N): ");
  // Compared exactly: "y", "Y" and "yes" accept; "YES" declines.
  std::string answer = console_.ReadWordAnswer();
  if (auto stop = interrupted()) return std::unexpected(*stop);
  if (answer == "y" || answer == "Y" || answer == "yes") {
    auto installed = manager.Install(ctx_, info);
    if (installed) console_.Print(std::string(MaskedPowerProfilesText));
    return installed;
  }
  return utils::Fail("TLP installation is required to proceed");
}

utils::Result<types::UserPreferences> Application::getUserPreferences(std::span<const std::string> governors) {
  return config::GatherUserPreferences(console_, governors);
}

utils::Result<std::unique_ptr<ai::Client>> Application::configureAIClient() {
  ai::KeySources keys;
  keys.File = settings_.KeyFile;
  keys.FileKey = fileKey_;
  return ai::ConfigureClient(console_, logger_, settings_.Service, keys);
}

utils::Status Application::presentConfiguration(const types::TLPConfiguration& configuration,
                                                std::span<const std::string> blocks) {
  return tlp::Configuration(configuration).Present(console_, blocks);
}

}  // namespace kelvora::app
