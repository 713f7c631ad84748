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
#include "tlp/config_file.h"
#include "tlp/machine_knobs.h"
#include "tlp/merged_config.h"
#include "tlp/proof.h"
#include "tlp/review.h"
#include "utils/cleanup.h"
#include "utils/secrets.h"
#include "utils/text.h"

namespace kelvora::app {

struct Application::State {
  std::optional<system::Info> info;
  std::optional<tlp::Manager> manager;
  // A dry run changes nothing: it needs no right to write and takes no lock.
  std::optional<utils::FileLock> lock;
  types::TLPStatus status;
  std::optional<tlp::Release> release;  // parsed once, from the status
  std::string target;                   // the file the run writes, root included
  types::SystemInfo sysInfo;
  std::optional<types::TLPConfiguration> configuration;
  tlp::FilePlan plan;
  std::vector<tlp::PowerManagerService> powerManagers;
  types::StringMap approved;  // the settings of the file, once approved
  // The file would make TLP use what it uses now: nothing is backed up,
  // written or started, and what TLP uses is still checked.
  bool unchanged = false;
  std::optional<tlp::ApplyResult> applied;
  tlp::UseProof proof;
  system::KernelPowerState kernelNow;
  bool done = false;
};

utils::Status Application::Run() {
  logger_.Info("Starting Kelvora", {{"version", AppVersion}});
  displayWelcome();
  // After an interrupt the console asks nothing more, and no step that sends
  // a request or changes the machine starts: the run ends between two steps.
  static constexpr Step steps[] = {
      &Application::detectSystem,          &Application::prepare,
      &Application::checkTLP,              &Application::gatherSystemInfo,
      &Application::askPreferences,        &Application::configureService,
      &Application::generateConfiguration, &Application::planFile,
      &Application::showDryRunReview,      &Application::showDryRunFile,
      &Application::reviewFile,            &Application::savePlan,
      &Application::applyFile,             &Application::askWhatTLPUses,
      &Application::judgeUse,              &Application::readBack,
      &Application::tellResult,
  };
  State run;
  for (Step step : steps) {
    if (auto done = (this->*step)(run); !done) return done;
    if (run.done) return {};
    if (interrupted()) return std::unexpected(stopped(run));
  }
  return {};
}

utils::Error Application::stopped(const State& run) const {
  // An interrupt during `tlp start`, `tlp-stat -c` or the read-back ends the
  // run once that step is done: the file is in place, and how to go back is
  // said.
  if (run.applied) console_.Print(InterruptedAfterApplyText(*run.applied));
  return InterruptedError(ctx_.Signal());
}

utils::Error Application::failure(std::string_view phrase, const utils::Error& error) const {
  if (auto stop = interrupted()) return *stop;
  return phrase.empty() ? error : utils::Error(std::string(phrase), error);
}

utils::Status Application::detectSystem(State& run) {
  auto info = system::DetectSystem(ctx_, root_);
  if (!info) return std::unexpected(failure("failed to detect system", info.error()));
  logger_.Info("System detected",
               {{"distro", info->Distribution}, {"version", info->Version}, {"arch", info->Architecture}});
  run.info = std::move(*info);
  run.manager.emplace(tlp::NewManager(logger_, root_));
  return {};
}

utils::Status Application::prepare(State& run) {
  if (!settings_.DryRun) {
    // Before the first question: a run that could never write the file must
    // not ask everything and call the service first.
    if (auto writable = run.manager->CheckWriteAccess(); !writable) return writable;
    // Held until the run ends: no other run reads or replaces the TLP file
    // meanwhile.
    auto lock = TakeRunLock(root_);
    if (!lock) return std::unexpected(lock.error());
    run.lock.emplace(std::move(*lock));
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
  return {};
}

utils::Status Application::checkTLP(State& run) {
  const tlp::Manager& manager = *run.manager;
  // TLP's files are read once, with the plan of the file: the status has
  // their fields from that reading.
  run.status = utils::Interruptibly([&] { return manager.ProbeTLP(); });
  if (!run.status.Installed && settings_.DryRun) {
    console_.Print("TLP is not installed on your system. A real run would offer to install it.\n");
  } else if (!run.status.Installed) {
    if (auto installed = handleTLPInstallation(manager, *run.info); !installed) {
      return std::unexpected(failure("failed to handle TLP installation", installed.error()));
    }
    // The installation has brought TLP's own file and version.
    run.status = manager.ProbeTLP();
  }
  // The release decides which file TLP reads as its own: the file the run
  // writes, decided here once.
  run.release = tlp::ParseRelease(run.status.Version);
  run.target = manager.ConfigTarget(run.release);
  if (!settings_.DryRun && run.target != manager.ConfigTarget()) {
    if (auto writable = manager.CheckWriteAccess(run.release); !writable) return writable;
  }
  return {};
}

utils::Status Application::gatherSystemInfo(State& run) {
  auto sysInfo = utils::Interruptibly([&] { return system::GatherSystemInfo(ctx_, root_); });
  if (!sysInfo) return utils::Wrap("failed to gather system information", sysInfo.error());
  if (sysInfo->CPU.Cores == 0) {
    logger_.Warn("Could not read the processors of this machine", {{"file", "/proc/cpuinfo"}});
  }
  run.sysInfo = std::move(*sysInfo);
  run.sysInfo.TLPStatus = run.status;  // the release the settings are asked for
  return {};
}

utils::Status Application::askPreferences(State& run) {
  // A plan stands in for the questions and the service.
  if (settings_.AppliedPlan) return {};
  auto preferences = config::GatherUserPreferences(console_, run.sysInfo.Power.Governors);
  if (!preferences) return std::unexpected(failure("failed to get user preferences", preferences.error()));
  preferences_ = std::move(*preferences);
  return {};
}

utils::Status Application::configureService(State& /*run*/) {
  if (settings_.AppliedPlan) return {};
  ai::KeySources keys;
  keys.File = settings_.KeyFile;
  keys.FileKey = fileKey_;
  auto client = ai::ConfigureClient(console_, logger_, settings_.Service, keys);
  if (!client) return std::unexpected(failure("failed to configure AI client", client.error()));
  client_ = std::move(*client);
  return {};
}

utils::Status Application::generateConfiguration(State& run) {
  if (const auto& plan = settings_.AppliedPlan) {
    // In place of the questions and the service: where the settings come
    // from.
    logger_.Info("Applying a saved plan", {{"file", settings_.PlanFile},
                                           {"provider", plan->Provider},
                                           {"model", plan->Model},
                                           {"made_on_tlp", plan->MadeOnTLPRelease}});
    run.configuration = PlanConfiguration(*plan, run.sysInfo);
    return {};
  }
  auto configuration = client_->GenerateConfig(ctx_, run.sysInfo, *preferences_);
  if (!configuration) return std::unexpected(failure("failed to generate TLP configuration", configuration.error()));
  run.configuration = std::move(*configuration);
  return {};
}

utils::Status Application::planFile(State& run) {
  const types::TLPConfiguration& configuration = *run.configuration;
  utils::Interruptibly([&] {
    auto files = tlp::ReadTLPConfigFiles(root_, run.release, run.target.substr(root_.size()));
    // A value typed in this run's questions is newer than the file's.
    const types::StringMap typed = configuration.Preferences != nullptr
                                       ? config::CustomTLPSettings(*configuration.Preferences)
                                       : types::StringMap();
    tlp::DescribeConfigFile(run.status, root_, files);
    run.plan = tlp::PlanFile(run.release, std::move(files), configuration, typed);
    run.powerManagers = run.manager->ActivePowerManagers(ctx_);
  });
  if (settings_.AppliedPlan) applyPlanKeepRule(run.plan);
  report_.File = run.target.substr(root_.size());
  report_.LeftOut = run.plan.Extras.LeftOut;
  return {};
}

utils::Status Application::showDryRunReview(State& run) {
  if (!settings_.DryRun) return {};
  const tlp::FilePlan& plan = run.plan;
  if (plan.Unreadable && !tlp::NeedsRoot(*plan.Unreadable)) return std::unexpected(*plan.Unreadable);
  return presentReview(*run.configuration, run, false);
}

utils::Status Application::showDryRunFile(State& run) {
  if (!settings_.DryRun) return {};
  const tlp::FilePlan& plan = run.plan;
  if (plan.Unreadable) {
    // Without the file's own settings, the file shown would drop them.
    console_.Print("\nDry run: nothing has been changed. Kelvora cannot read " +
                   tlp::OneLine(plan.Unreadable->Unwrap()->Phrase()) +
                   ".\nA run as root would read it and take its settings into account; the file a run would "
                   "write is not shown without them.\n");
  } else {
    // What a real run would refuse, this one refuses too.
    if (!plan.Valid) {
      return utils::Wrap("failed to apply configuration",
                         utils::Error("configuration validation failed", plan.Valid.error()));
    }
    console_.Print("\nDry run: nothing has been changed. A run with these answers would write " +
                   run.target.substr(root_.size()) + " so:\n\n" + plan.Text);
  }
  report_.Settings = tlp::PlannedSettings(plan);
  return {};
}

utils::Status Application::reviewFile(State& run) {
  if (settings_.DryRun) return {};
  // A file of TLP's that cannot be read would have its settings dropped
  // unseen: nothing is asked, nothing is written.
  if (run.plan.Unreadable) return std::unexpected(*run.plan.Unreadable);
  auto approved = presentReview(*run.configuration, run, !settings_.Yes);
  if (!approved) return std::unexpected(failure("failed to present configuration", approved.error()));
  // The keep question has been answered: these are the file's settings.
  run.approved = tlp::PlannedSettings(run.plan);
  report_.Settings = run.approved;
  return {};
}

utils::Status Application::savePlan(State& run) {
  // A dry run ends here.
  run.done = settings_.DryRun;
  if (!settings_.SavePlan) return {};
  const types::TLPConfiguration& configuration = *run.configuration;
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
  plan.KeepCurrentSettings = run.plan.KeepOwn;
  plan.MadeOnTLPRelease = run.status.Version;
  if (configuration.SystemInfo != nullptr) plan.MadeOnPower = configuration.SystemInfo->Power;
  if (auto saved = SavePlan(*settings_.SavePlan, plan); !saved) return saved;
  console_.Print("The plan is saved in " + tlp::OneLine(*settings_.SavePlan) +
                 "; apply it with: kelvora --plan " + tlp::OneLine(*settings_.SavePlan) + "\n");
  return {};
}

utils::Status Application::applyFile(State& run) {
  run.unchanged = tlp::NothingToChange(run.plan);
  if (run.unchanged) return {};
  // Under the run lock, right before the backup: what is replaced is what
  // was reviewed. Another run (whose lock was unlinked meanwhile) or a hand
  // may have changed TLP's files while the questions waited.
  if (run.plan.Files) {
    if (auto changed = tlp::ChangedSinceRead(root_, *run.plan.Files)) {
      return utils::Wrap("failed to apply configuration",
                         utils::Error(*changed + " changed since it was reviewed; nothing was written; "
                                                 "run kelvora again"));
    }
  }
  auto installed = run.manager->ApplyPlan(ctx_, run.plan, run.target);
  if (!installed) return std::unexpected(failure("failed to apply configuration", installed.error()));
  run.applied = std::move(*installed);
  report_.Changed = true;
  report_.Backup = run.applied->BackupPath.substr(run.applied->BackupPath.empty() ? 0 : root_.size());
  if (auto failed = NotReloaded(console_, *run.applied, "new")) {
    return utils::Wrap("failed to apply configuration", *failed);
  }
  return {};
}

utils::Status Application::askWhatTLPUses(State& run) {
  run.proof = tlp::AskWhatTLPUses(*run.manager, ctx_);
  return {};
}

utils::Status Application::judgeUse(State& run) {
  tlp::CompareUse(run.proof, run.approved);
  if (run.proof.Used) report_.TLPUsesAll = run.proof.Mismatches.empty();
  report_.NotUsed = run.proof.Mismatches;
  auto unused = TellNotUsed(console_, run.proof, run.applied ? &*run.applied : nullptr, "approved");
  if (!unused) return {};
  console_.Print(PowerManagersReminder(run.powerManagers));
  return utils::Wrap(run.unchanged ? "failed to check configuration" : "failed to apply configuration", *unused);
}

utils::Status Application::readBack(State& run) {
  run.kernelNow = system::ReadKernelPowerState(run.sysInfo.Power, root_);
  report_.KernelMismatches = tlp::KernelMismatches(run.approved, run.kernelNow);
  return {};
}

utils::Status Application::tellResult(State& run) {
  // What the machine will do: the batteries' charge levels, and whether TLP
  // applies the settings at boot.
  const std::string machineWillDo =
      ThresholdLines(run.approved, run.kernelNow) + ServiceNote(run.manager->ServiceEnabled());
  auto warnUnchecked = [&] {
    if (run.proof.Unchecked) {
      logger_.Warn("Could not check which settings TLP uses", {{"error", *run.proof.Unchecked}});
    }
  };
  if (run.unchanged) {
    warnUnchecked();
    console_.Print("\n" + std::string(NothingToChangeText) + KernelMismatchBlock(report_.KernelMismatches) +
                   machineWillDo);
    return {};
  }
  // The manager has logged the same message with component=tlp; this one is
  // the run's own.
  logger_.Info("TLP configuration applied successfully");
  console_.Print(TLPSaidText(*run.applied) + machineWillDo);
  console_.Print("\n✓ TLP configuration has been successfully applied!\n");
  console_.Print("Your system is now optimized for your specified use case.\n");
  if (run.proof.Used) console_.Print(UsedAllText(run.approved.size()));
  warnUnchecked();
  // What the kernel reports now, for what TLP should have set.
  console_.Print(KernelMismatchBlock(report_.KernelMismatches));
  // Whether it helps: the draw measured with the configuration replaced, and
  // how to measure the new one; the other power managers at work stay last.
  const tlp::FilePlan& plan = run.plan;
  console_.Print(UndoLines(*run.applied) + MeasureTieIn(plan.Files ? std::optional(plan.Before) : std::nullopt, root_) +
                 "To see the settings TLP now uses: tlp-stat -c\n" + PowerManagersReminder(run.powerManagers));
  return {};
}

void Application::settle(State& run) const {
  tlp::SettlePlan(run.plan, tlp::FormatLocalTime(std::chrono::system_clock::now()));
}

void Application::applyPlanKeepRule(tlp::FilePlan& plan) const {
  // The plan's own values stand: they are what was approved.
  plan.ChangedOwn.clear();
  const std::size_t count = tlp::OfferedCount(plan);
  plan.KeepOwn = settings_.AppliedPlan->KeepCurrentSettings;
  plan.KeepBlock.clear();
  if (count == 0) return;
  const std::string settings = utils::CountText(count, "setting");
  if (plan.KeepOwn) {
    plan.KeepBlock = "\nThe plan keeps the " + settings + " of the current file that it does not set.\n";
  } else {
    plan.KeepBlock = "\nThe plan drops the " + settings + " of the current file that it does not set.\n";
    plan.Extras.Kept.clear();
  }
}

utils::Status Application::presentReview(const types::TLPConfiguration& configuration, State& run,
                                         bool askApproval) {
  tlp::FilePlan& plan = run.plan;
  std::vector<std::string> blocks = plan.Findings;
  auto add = [&blocks](std::string block) {
    if (!block.empty()) blocks.push_back(std::move(block));
  };
  // A plan has decided on the current file's own settings already.
  if (tlp::OfferedCount(plan) > 0 && !settings_.AppliedPlan) {
    // The current file's own settings come first, so that the changes then
    // shown are those of the answer.
    add(tlp::PowerManagersBlock(run.powerManagers));
    add(plan.KeepBlock);
    tlp::Configuration screen(configuration);
    if (auto kept = askKeep(screen, run, std::move(blocks)); !kept) return kept;
    if (!askApproval) return {};
    return screen.AskApproval(console_);
  }
  // The review as it is: what changes, the other power managers, the
  // settings the current file holds that are not kept.
  settle(run);
  add(tlp::PlannedChanges(plan));
  add(tlp::PowerManagersBlock(run.powerManagers));
  add(plan.KeepBlock);
  if (askApproval) return presentConfiguration(configuration, blocks);
  console_.Print(tlp::Configuration(configuration).Screen() + utils::Join(blocks, ""));
  return {};
}

utils::Status Application::askKeep(tlp::Configuration& screen, State& run, std::vector<std::string> blocks) {
  tlp::FilePlan& plan = run.plan;
  const std::size_t count = tlp::OfferedCount(plan);
  const std::string settings = utils::CountText(count, "setting");
  const std::string question =
      plan.ChangedOwn.empty() && !plan.OwnIgnored
          ? "\nKeep the " + settings + " of the current file that the new configuration does not set? (Y/n): "
          : "\nKeep the " + settings + " of " + (plan.OwnIgnored ? plan.OwnFile : std::string("the current file")) +
                " listed above? (Y/n): ";
  console_.Print(screen.Screen() + utils::Join(blocks, "") + question);
  const std::string answer = utils::ToLower(console_.ReadWordAnswer());
  if (ctx_.Cancelled()) return utils::Fail("configuration rejected by user");
  if (answer == "n" || answer == "no") {
    tlp::DropOwnSettings(plan);
  } else {
    tlp::KeepOwnSettings(plan);
  }
  settle(run);
  console_.Print(tlp::PlannedChanges(plan));
  return {};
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

utils::Status Application::presentConfiguration(const types::TLPConfiguration& configuration,
                                                std::span<const std::string> blocks) {
  return tlp::Configuration(configuration).Present(console_, blocks);
}

}  // namespace kelvora::app
