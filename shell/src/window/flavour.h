#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// The build's flavour, fixed by its compiled-in bundle identifier; every flavour-dependent
// behaviour of the shell reads this one decision.
enum class Flavour { Production, Dev, Source, None };

inline constexpr std::string_view kProductionIdentifier = "com.quenlark.desktop";
inline constexpr std::string_view kDevIdentifier = "com.quenlark.desktop.dev";
inline constexpr std::string_view kSourceIdentifier = "com.quenlark.desktop.source";

// Byte-for-byte comparison with the three identifiers.
Flavour flavour_of(std::string_view identifier);

// "quenlark-dev", "quenlark-source", else "quenlark".
std::string_view deep_link_scheme(std::string_view identifier);

// The dev and source flavours.
bool diagnostics_allowed(std::string_view identifier);

// " Dev", " Source" or nothing: the tray's flavour suffix.
std::string_view flavour_suffix(std::string_view identifier);

// How this process was asked to run, from its arguments (program path first).
enum class RunMode { Normal, ValidateNative, ValidateCredentialChild };

struct CommandLine {
  RunMode mode = RunMode::Normal;
  // An argument equals "--validate-renderer" or "--validate-renderer-restart".
  bool renderer_validation = false;
  bool loopback_preview = false;
};

CommandLine read_command_line(std::span<const std::string> argv);

// Some argument is at least 19 bytes long and begins with "--validate-renderer".
bool has_validate_renderer_flag(std::span<const std::string> argv);
// Some argument equals "--validate-renderer-restart".
bool has_validate_renderer_restart_flag(std::span<const std::string> argv);

// The root of the source checkout, recorded when the shell was built.
std::filesystem::path project_root_dir();
// Development folders under it.
std::filesystem::path development_validation_dir();
std::filesystem::path development_resources_dir();
std::filesystem::path native_validation_dir();

}  // namespace shell
