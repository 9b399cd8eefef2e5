/*
 * Turns the bundle identifier into a flavour and derives the link scheme, the diagnostics
 * permission and the tray suffix from it, so those three cannot disagree. Separately, it reads the
 * run mode and switches from the arguments and builds the development folders under the source
 * root. Nothing here keeps state or touches the disk.
 */
#include "shell/src/window/flavour.h"

#include <algorithm>

#ifndef QUENLARK_SOURCE_ROOT
// With this fallback the development folders become relative to the working directory.
#define QUENLARK_SOURCE_ROOT "."
#endif

namespace shell {

Flavour flavour_of(std::string_view identifier) {
  // Equality matters: the dev and source identifiers both begin with the production one, so a
  // prefix test would take them for production.
  if (identifier == kProductionIdentifier) return Flavour::Production;
  if (identifier == kDevIdentifier) return Flavour::Dev;
  if (identifier == kSourceIdentifier) return Flavour::Source;
  return Flavour::None;
}

std::string_view deep_link_scheme(std::string_view identifier) {
  switch (flavour_of(identifier)) {
    case Flavour::Dev:
      return "quenlark-dev";
    case Flavour::Source:
      return "quenlark-source";
    // Production and unknown identifiers share this scheme, though flavour_of tells them apart.
    default:
      return "quenlark";
  }
}

bool diagnostics_allowed(std::string_view identifier) {
  auto f = flavour_of(identifier);
  return f == Flavour::Dev || f == Flavour::Source;
}

std::string_view flavour_suffix(std::string_view identifier) {
  switch (flavour_of(identifier)) {
    case Flavour::Dev:
      return " Dev";
    case Flavour::Source:
      return " Source";
    default:
      return "";
  }
}

CommandLine read_command_line(std::span<const std::string> argv) {
  CommandLine out;
  // The self-test modes count only as the first argument after the program path.
  if (argv.size() >= 2) {
    if (argv[1] == "--validate-native") out.mode = RunMode::ValidateNative;
    if (argv[1] == "--validate-credential-child") out.mode = RunMode::ValidateCredentialChild;
  }
  for (const auto& a : argv) {
    if (a == "--validate-renderer" || a == "--validate-renderer-restart") {
      out.renderer_validation = true;
    }
    if (a == "--loopback-preview") out.loopback_preview = true;
  }
  return out;
}

bool has_validate_renderer_flag(std::span<const std::string> argv) {
  return std::ranges::any_of(argv, [](const std::string& a) {
    // 19 is the length of the prefix itself. Longer spellings such as "--validate-renderer-x"
    // count here, while read_command_line accepts only its two exact forms.
    return a.size() >= 19 && a.starts_with("--validate-renderer");
  });
}

bool has_validate_renderer_restart_flag(std::span<const std::string> argv) {
  return std::ranges::any_of(
      argv, [](const std::string& a) { return a == "--validate-renderer-restart"; });
}

std::filesystem::path project_root_dir() { return std::filesystem::path(QUENLARK_SOURCE_ROOT); }

std::filesystem::path development_validation_dir() {
  return project_root_dir() / ".local" / "validation";
}

std::filesystem::path development_resources_dir() {
  return project_root_dir() / ".local" / "resources";
}

std::filesystem::path native_validation_dir() {
  return development_validation_dir() / "native-validation";
}

}  // namespace shell
