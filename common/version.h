// The version the programs' --version reports.
#pragma once
#include <string_view>

namespace vok {

inline constexpr std::string_view kVersion = "5.0";

// A parameter 1 that begins with "--" is an option of the host, never a DOS path.
constexpr bool is_host_option(std::string_view param) {
  return param.substr(0, 2) == "--";
}

}  // namespace vok
