#pragma once

// What the build generates into the shell (see shell/tools/quenlark_codegen.cpp).

#include <span>
#include <string_view>

#include "shell/src/bridge/context.h"

namespace shell::generated {

// The page files, under "/quenlark/".
std::span<const Asset> pages();
// Files of shell/resources, under "/" ("/icon.png").
std::span<const Asset> resources();
// The bridge script with its tables filled in; the process token still a placeholder.
extern const std::string_view kBridgeScriptTemplate;
// The renderer validation script, likewise.
extern const std::string_view kRendererValidationScriptTemplate;

}  // namespace shell::generated
