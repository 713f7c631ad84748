// Application drives one run: detect the distribution, make sure TLP is
// installed, take the inventory, ask the preferences, set up the AI service,
// generate a configuration, let the user review it and apply it. The first step
// that fails ends the run with its error wrapped in the step's context phrase.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/client.h"
#include "app/plan.h"
#include "app/run_result.h"
#include "ai/provider.h"
#include "config/config.h"
#include "system/info.h"
#include "tlp/manager.h"
#include "tlp/file_plan.h"
#include "tlp/merged_config.h"
#include "tlp/review.h"
#include "types/types.h"
#include "utils/console.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/logger.h"

namespace kelvora::app {

inline constexpr std::string_view AppName = "Kelvora";
inline constexpr std::string_view AppVersion = types::KelvoraVersion;
inline constexpr std::string_view AppTagline = "AI-powered TLP configuration automation tool";

// The line the interrupt watcher prints on the first SIGINT or SIGTERM.
inline constexpr std::string_view InterruptMessage = "\nReceived interrupt signal. Shutting down gracefully...\n";

// The run's error once an interrupt (`signal`, 0 when not known) has
// cancelled it: "interrupted by SIGINT".
utils::Error InterruptedError(int signal);

// What the command line sets for a run.
struct RunSettings {
  // Everything up to the review, then the file it would write; nothing is
  // changed.
  bool DryRun = false;
  // --key-file: where the API key is read.
  std::optional<std::string> KeyFile;
  // --save-plan: where the approved (or, in a dry run, reviewed)
  // configuration is saved as a plan.
  std::optional<std::string> SavePlan;
  // --plan: the plan applied in place of the questions and the AI service;
  // --yes: without the approval question; --install-tlp: TLP installed
  // unasked when missing.
  std::optional<app::Plan> AppliedPlan;
  std::string PlanFile;  // where it was read
  bool Yes = false;
  bool InstallTLP = false;
  // --model, --max-tokens, --timeout: for the AI service's dialogue and
  // exchanges.
  ai::ServiceChoices Service;
};

class Application {
 public:
  // `root` prefixes every fixed path the run reads or writes (the machine's
  // description, TLP's files, the run lock); only tests set it.
  Application(const utils::Context& ctx, utils::Logger logger, utils::Console& console, RunSettings settings = {},
              std::string root = "")
      : ctx_(ctx),
        logger_(std::move(logger)),
        console_(console),
        settings_(std::move(settings)),
        root_(std::move(root)) {}

  utils::Status Run();
  // What the run did, as far as it got.
  const RunReport& Report() const { return report_; }

 private:
  // What the steps of a run find and decide, each for the steps after it.
  struct State;
  // One step of the run: an error ends the run with it; `done` ends it with
  // success before the steps that follow.
  using Step = utils::Status (Application::*)(State& run);
  // The run's error once an interrupt has ended a step: after the TLP file
  // was replaced, the screen says so and how to go back.
  utils::Error stopped(const State& run) const;
  // A step's error, unless the run has been interrupted meanwhile: then the
  // interrupt is.
  utils::Error failure(std::string_view phrase, const utils::Error& error) const;

  // The steps, in the order of a run.
  utils::Status detectSystem(State& run);
  // The checks that a run can finish before it asks anything: the right to
  // write the TLP file, the run lock, the plan's file, the key file.
  utils::Status prepare(State& run);
  // TLP's release, after installing TLP when it is missing, and the file the
  // run writes.
  utils::Status checkTLP(State& run);
  utils::Status gatherSystemInfo(State& run);
  utils::Status askPreferences(State& run);
  utils::Status configureService(State& run);
  utils::Status generateConfiguration(State& run);
  // TLP's files read once, and the plan of the file over them.
  utils::Status planFile(State& run);
  // A dry run's review, without the approval question, then the file a run
  // would write; a dry run ends once the plan is saved.
  utils::Status showDryRunReview(State& run);
  utils::Status showDryRunFile(State& run);
  // Shows the review and asks, first whether to keep the current file's own
  // settings when there are any, then for approval.
  utils::Status reviewFile(State& run);
  utils::Status savePlan(State& run);
  // The file backed up, replaced and applied by `tlp start`, unless it would
  // make TLP use what it uses now.
  utils::Status applyFile(State& run);
  // The proof after `tlp start`: what TLP uses, then whether it is what was
  // approved.
  utils::Status askWhatTLPUses(State& run);
  utils::Status judgeUse(State& run);
  // What the kernel reports now, for what TLP should have set.
  utils::Status readBack(State& run);
  utils::Status tellResult(State& run);

  void displayWelcome();
  // The run's error once the run context is cancelled; nothing before.
  std::optional<utils::Error> interrupted() const;
  utils::Status handleTLPInstallation(const tlp::Manager& manager, const system::Info& info);
  // The review screen, with `blocks` between the screen and the question.
  utils::Status presentConfiguration(const types::TLPConfiguration& configuration,
                                     std::span<const std::string> blocks);
  // The plan's rule for the current file's own settings, in place of the
  // question.
  void applyPlanKeepRule(tlp::FilePlan& plan) const;
  // The review's screen and blocks; `askApproval` false: without the
  // approval question.
  utils::Status presentReview(const types::TLPConfiguration& configuration, State& run, bool askApproval);
  // The keep question and its answer.
  utils::Status askKeep(tlp::Configuration& screen, State& run, std::vector<std::string> blocks);
  // Settles the plan: its file is formatted, checked and merged once.
  void settle(State& run) const;

  const utils::Context& ctx_;
  utils::Logger logger_;
  config::Config config_;
  utils::Console& console_;
  RunSettings settings_;
  std::string root_;
  // The key of --key-file, read before the first question.
  std::optional<std::string> fileKey_;
  std::optional<types::UserPreferences> preferences_;
  std::unique_ptr<ai::Client> client_;
  RunReport report_;
};

}  // namespace kelvora::app
