#include "app/run_result.h"

#include <nlohmann/json.hpp>

#include "utils/files.h"

namespace kelvora::app {
namespace {

using Json = nlohmann::ordered_json;

Json textOrNull(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

}  // namespace

std::string FormatRunResult(const RunReport& report, int exitStatus, const std::optional<std::string>& error) {
  Json leftOut = Json::array();
  for (const tlp::LeftOutSetting& s : report.LeftOut) {
    leftOut.push_back({{"key", s.Key}, {"value", s.Value}, {"reason", s.Reason}});
  }
  Json notUsed = Json::array();
  for (const tlp::Mismatch& m : report.NotUsed) {
    notUsed.push_back({{"key", m.Key},
                       {"approved", m.Approved},
                       {"used", m.Used ? Json(m.Used->Value) : Json(nullptr)},
                       {"source", m.Used ? Json(m.Used->Source) : Json(nullptr)}});
  }
  Json doc = {{"changed", report.Changed},
              {"file", textOrNull(report.File)},
              {"backup", textOrNull(report.Backup)},
              {"settings", Json(report.Settings)},
              {"left_out", std::move(leftOut)},
              {"tlp_uses_all", report.TLPUsesAll ? Json(*report.TLPUsesAll) : Json(nullptr)},
              {"not_used", std::move(notUsed)},
              {"kernel_mismatches", Json(report.KernelMismatches)},
              {"exit_status", exitStatus}};
  if (error) doc["error"] = *error;
  return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

utils::Status WriteRunResult(const std::string& path, const std::string& text) {
  if (auto written = utils::ReplaceFile(path, text, 0644); !written) {
    return utils::Wrap("failed to write result " + path, written.error());
  }
  return {};
}

}  // namespace kelvora::app
