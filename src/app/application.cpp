#include "app/application.h"

#include <string>

#include "ai/client.h"
#include "ai/provider.h"
#include "config/preferences.h"
#include "system/detector.h"
#include "system/inventory.h"
#include "tlp/review.h"

namespace kelvora::app {

utils::Status Application::Run() {
  logger_.Info("Starting Kelvora", {{"version", AppVersion}});
  displayWelcome();

  auto info = system::DetectSystem(ctx_);
  if (!info) return utils::Wrap("failed to detect system", info.error());
  logger_.Info("System detected",
               {{"distro", info->Distribution}, {"version", info->Version}, {"arch", info->Architecture}});

  tlp::Manager manager = tlp::NewManager(logger_);
  auto status = manager.GetStatus(ctx_);
  if (!status) return utils::Wrap("failed to check TLP status", status.error());
  if (!status->Installed) {
    if (auto installed = handleTLPInstallation(manager, *info); !installed) {
      return utils::Wrap("failed to handle TLP installation", installed.error());
    }
  }

  auto sysInfo = system::GatherSystemInfo(ctx_);
  if (!sysInfo) return utils::Wrap("failed to gather system information", sysInfo.error());

  auto preferences = getUserPreferences();
  if (!preferences) return utils::Wrap("failed to get user preferences", preferences.error());

  auto client = configureAIClient();
  if (!client) return utils::Wrap("failed to configure AI client", client.error());

  auto configuration = (*client)->GenerateConfig(ctx_, *sysInfo, *preferences);
  if (!configuration) return utils::Wrap("failed to generate TLP configuration", configuration.error());

  if (auto approved = presentConfiguration(*configuration); !approved) {
    return utils::Wrap("failed to present configuration", approved.error());
  }
  if (auto applied = manager.ApplyConfig(ctx_, &*configuration); !applied) {
    return utils::Wrap("failed to apply configuration", applied.error());
  }

  // The manager has logged the same message with component=tlp; this one is
  // the run's own.
  logger_.Info("TLP configuration applied successfully");
  console_.Print("\n✓ TLP configuration has been successfully applied!\n");
  console_.Print("Your system is now optimized for your specified use case.\n");
  return {};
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
  console_.Print("Would you like to install it now? (y/N): ");
  // Compared exactly: "y", "Y" and "yes" accept; "YES" declines.
  std::string answer = console_.ReadWordAnswer();
  if (answer == "y" || answer == "Y" || answer == "yes") return manager.Install(ctx_, info);
  return utils::Fail("TLP installation is required to proceed");
}

utils::Result<types::UserPreferences> Application::getUserPreferences() {
  return config::GatherUserPreferences(console_);
}

utils::Result<std::unique_ptr<ai::Client>> Application::configureAIClient() {
  return ai::ConfigureClient(console_, logger_);
}

utils::Status Application::presentConfiguration(const types::TLPConfiguration& configuration) {
  return tlp::Configuration(configuration).Present(console_);
}

}  // namespace kelvora::app
