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
#include "tlp/merged_config.h"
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
  void displayWelcome();
  // The run's error once the run context is cancelled; nothing before.
  std::optional<utils::Error> interrupted() const;
  utils::Status handleTLPInstallation(const tlp::Manager& manager, const system::Info& info);
  // The questionnaire; its custom governors are those the machine offers.
  utils::Result<types::UserPreferences> getUserPreferences(std::span<const std::string> governors);
  utils::Result<std::unique_ptr<ai::Client>> configureAIClient();
  // The questions, the AI service and its configuration.
  utils::Result<types::TLPConfiguration> generateConfiguration(const types::SystemInfo& sysInfo);
  // The review screen, with `blocks` between the screen and the question.
  utils::Status presentConfiguration(const types::TLPConfiguration& configuration,
                                     std::span<const std::string> blocks);
  // What the review found, and the file it leads to.
  struct Review {
    types::TLPConfiguration written;  // the configuration as the file holds it
    // The settings of the current file that the configuration does not set
    // and TLP would take (kept unless the user says no), and those left out.
    tlp::FileExtras extras;
    // What the review says besides the screen, each only when it has
    // something to say: the settings TLP will not take, the renamed ones,
    // notes; the current file's own settings to keep.
    std::vector<std::string> findings;
    std::string keepBlock;
    // The user's own settings that the configuration sets otherwise, with the
    // user's values: kept, they take the configuration's place.
    types::StringMap changedOwn;
    // Where the user's own settings come from, and whether the release reads
    // that file (it does not read /etc/default/tlp from 1.10 on).
    std::string ownFile;
    bool ownIgnored = false;
    // Whether the current file's own settings are to be kept, as the user
    // (or the plan) said.
    bool keepOwn = true;
    // The other power managers at work.
    std::vector<tlp::PowerManagerService> powerManagers;
    // TLP's files as they are, for what changes in what TLP uses; nothing
    // when they cannot be read, and then why: a run stops on it.
    std::optional<tlp::TLPConfigFiles> files;
    std::optional<utils::Error> unreadable;
    tlp::MergedConfig before;  // what TLP uses with them
  };
  Review review(const tlp::Manager& manager, const types::TLPStatus& status,
                const types::TLPConfiguration& configuration);
  // What TLP would use once the file of `review` is in place.
  tlp::MergedConfig mergedAfter(const Review& review) const;
  // The user's own settings offered for keeping, and keeping them: the
  // changed ones take the configuration's place in the kept section.
  static std::size_t offeredCount(const Review& review);
  static void keepChanged(Review& review);
  // What changes in what TLP uses once the file of `review` is in place.
  std::string changesBlock(const Review& review) const;
  // Whether TLP would use exactly what it uses now.
  bool nothingToChange(const tlp::Manager& manager, const Review& review) const;
  // The plan's rule for the current file's own settings, in place of the
  // question.
  void applyPlanKeepRule(Review& review) const;
  utils::Status savePlan(const types::TLPConfiguration& configuration, const Review& review,
                         const types::TLPStatus& status) const;
  // Shows the review and asks, first whether to keep the current file's own
  // settings when there are any, then for approval.
  utils::Status presentReview(const types::TLPConfiguration& configuration, Review& review, bool askApproval = true);
  // The review without the approval question, then the file a run would
  // write.
  utils::Status showDryRun(const tlp::Manager& manager, const types::TLPStatus& status,
                           const types::TLPConfiguration& configuration, Review& review);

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
