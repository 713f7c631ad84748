#include "system/detector.h"

#include <chrono>

#include <array>
#include <map>
#include <utility>

#include "system/gatherers.h"
#include "utils/files.h"
#include "utils/process.h"
#include "utils/text.h"

namespace kelvora::system {
namespace {

// Fixed at compile time: the architecture the program was built for, not the
// one it happens to run on.
#if defined(__x86_64__)
constexpr std::string_view buildArchitecture = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view buildArchitecture = "arm64";
#elif defined(__i386__)
constexpr std::string_view buildArchitecture = "386";
#elif defined(__arm__)
constexpr std::string_view buildArchitecture = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::string_view buildArchitecture = "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
constexpr std::string_view buildArchitecture = "ppc64le";
#elif defined(__s390x__)
constexpr std::string_view buildArchitecture = "s390x";
#elif defined(__loongarch64)
constexpr std::string_view buildArchitecture = "loong64";
#else
#error "no architecture name for this processor"
#endif

constexpr std::string_view osReleasePath = "/etc/os-release";

// Ids matched exactly against the lower-cased distribution id.
constexpr std::array<std::pair<std::string_view, std::string_view>, 20> knownDistributions = {{
    {"ubuntu", "apt"},
    {"debian", "apt"},
    {"linuxmint", "apt"},
    {"pop", "apt"},
    {"elementary", "apt"},
    {"fedora", "dnf"},
    {"centos", "dnf"},
    {"rhel", "dnf"},
    {"rocky", "dnf"},
    {"almalinux", "dnf"},
    {"opensuse", "zypper"},
    {"opensuse-leap", "zypper"},
    {"opensuse-tumbleweed", "zypper"},
    {"suse", "zypper"},
    {"arch", "pacman"},
    {"manjaro", "pacman"},
    {"endeavouros", "pacman"},
    {"garuda", "pacman"},
    {"alpine", "apk"},
    {"gentoo", "portage"},
}};

// For ids outside the table, in this order; "yum" is reached only here.
constexpr std::array<std::string_view, 6> probeOrder = {"apt", "dnf", "yum", "zypper", "pacman", "apk"};

}  // namespace

std::string_view BuildArchitecture() { return buildArchitecture; }

utils::Status detectFromOSRelease(Info& info, const std::string& root) {
  const std::string path = root + std::string(osReleasePath);
  if (!utils::FileExists(path)) return utils::Fail("os-release file not found");
  auto lines = utils::ReadFileLines(path);
  if (!lines) return utils::Wrap("failed to read os-release", lines.error());

  // A key on several lines keeps its last value.
  std::map<std::string, std::string> values;
  for (const std::string& line : *lines) {
    utils::KeyValue kv = utils::ParseKeyValue(line);
    if (!kv.Ok) continue;
    values[std::move(kv.Key)] = std::move(kv.Value);
  }

  if (auto it = values.find("ID"); it != values.end()) info.Distribution = it->second;
  if (auto it = values.find("VERSION_ID"); it != values.end()) {
    info.Version = it->second;
  } else if (auto v = values.find("VERSION"); v != values.end()) {
    info.Version = v->second;
  }
  if (info.Distribution.empty()) return utils::Fail("could not determine distribution from os-release");
  return {};
}

utils::Result<std::string> lsbRelease(const std::string& flag) {
  utils::CommandOptions options;
  options.TimeLimit = LsbReleaseTimeLimit;
  utils::CommandResult result = utils::RunCommand("lsb_release", {flag}, options);
  return std::move(result.Output);
}

utils::Status detectFromLSBRelease(Info& info) {
  if (!utils::CommandExists("lsb_release")) return utils::Fail("lsb_release command not available");
  auto id = lsbRelease("-si");
  if (!id) return utils::Wrap("failed to get distribution ID", id.error());
  info.Distribution = utils::ToLower(*id);
  auto version = lsbRelease("-sr");
  if (!version) return utils::Wrap("failed to get distribution version", version.error());
  info.Version = std::move(*version);
  return {};
}

std::string detectPackageManager(std::string_view distro) {
  const std::string id = utils::ToLower(distro);
  std::string_view fromTable;
  for (const auto& [known, manager] : knownDistributions) {
    if (id == known) fromTable = manager;
  }
  // The table's manager when it is there to run (a CentOS 7 has yum, not
  // dnf); portage has no command of that name and is taken as the table says.
  if (fromTable == "portage" || (!fromTable.empty() && utils::CommandExists(fromTable))) {
    return std::string(fromTable);
  }
  for (std::string_view manager : probeOrder) {
    if (utils::CommandExists(manager)) return std::string(manager);
  }
  // Nothing on the search path: the table's answer stands, and installing
  // names the command that is missing.
  return fromTable.empty() ? "unknown" : std::string(fromTable);
}

utils::Result<Info> DetectSystem(const utils::Context& /*ctx*/, const std::string& root) {
  Info info;
  info.Architecture = std::string(buildArchitecture);
  // Why os-release gave nothing is of no interest once lsb_release answers;
  // when it does not either, both reasons are told.
  if (auto fromFile = detectFromOSRelease(info, root); !fromFile) {
    if (auto lsb = detectFromLSBRelease(info); !lsb) {
      return utils::Wrap("failed to detect Linux distribution",
                         utils::Error(fromFile.error().Text() + "; " + lsb.error().Text()));
    }
  }
  info.PackageManager = detectPackageManager(info.Distribution);
  return info;
}

}  // namespace kelvora::system
