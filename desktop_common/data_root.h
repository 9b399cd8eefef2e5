#pragma once

// The shell's data folder, which the native host shares: %APPDATA% where it exists, else the
// XDG configuration folder, followed by the product name.

#include <filesystem>
#include <optional>
#include <string_view>

namespace shell {

std::optional<std::filesystem::path> user_data_root(std::string_view product_name);

}  // namespace shell
