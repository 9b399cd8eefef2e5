#pragma once

// The diagnostics window of the development flavours and the context that pairs its page with
// the main page.

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "desktop_common/result.h"

namespace shell {

struct App;

// Where the main window's page comes from.
struct OutsidePage {
  std::string url;
};
struct OwnPage {
  std::string path;  // "quenlark/index.html#/login"
};
struct OtherPage {};
using PageSource = std::variant<OutsidePage, OwnPage, OtherPage>;

struct DiagnosticsWindow {
  PageSource source;
  std::filesystem::path data_dir;
};

inline constexpr std::string_view kDiagnosticsLabel = "diagnostics";
inline constexpr std::string_view kDiagnosticsPath = "/quenlark/diagnostics.html";

// {"channel": "quenlark:diagnostics:<pid>", "role": "main" | "viewer"}, or
// "DIAGNOSTICS_DISABLED" outside the dev and source flavours.
CommandResult diagnostics_context(const App& app, std::string_view caller_label);

// The diagnostics page for the main window's source; "DIAGNOSTICS_SOURCE_INVALID" for a source
// of another kind.
std::expected<std::string, ErrorCode> diagnostics_page_url(const PageSource& source);

bool allow_diagnostics_navigation(bool source_flavour, std::string_view url);

// Brings the window forward or builds it; waits on the UI thread.
std::expected<void, ErrorCode> open_diagnostics_window(App& app);

}  // namespace shell
