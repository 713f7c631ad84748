// Info is the short distribution summary that the driver logs and that TLP
// installation chooses its package-manager commands by. It is only data, so
// the TLP code may take it without depending on the inspection code.
#pragma once

#include <string>

namespace kelvora::system {

struct Info {
  std::string Distribution;    // os-release ID as written, or lsb_release -si lower-cased
  std::string Version;         // VERSION_ID, else VERSION; or lsb_release -sr
  std::string Architecture;    // the architecture the program was built for
  std::string PackageManager;  // apt, dnf, yum, zypper, pacman, apk, portage or unknown
  bool operator==(const Info&) const = default;
};

}  // namespace kelvora::system
