// Where TLP keeps its configuration file, in order of preference, and the
// largest TLP file that is read. The manager puts its `root` prefix (set only
// by tests) in front of the paths.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace kelvora::tlp {

inline constexpr std::string_view TLPConfPath = "/etc/tlp.conf";
inline constexpr std::string_view DefaultTLPPath = "/etc/default/tlp";
inline constexpr std::array<std::string_view, 2> ConfigPaths = {TLPConfPath, DefaultTLPPath};

// The largest TLP file (or backup of one) that is read: far above any real
// file, TLP's own template is about 30 KiB.
inline constexpr std::size_t MaxConfigFileBytes = std::size_t{16} << 20;

}  // namespace kelvora::tlp
