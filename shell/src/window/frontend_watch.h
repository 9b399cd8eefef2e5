#pragma once

// The shell's side of signed frontend updates: the update state of this start and the watch
// threads on the main window.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "shell/src/frontend/frontend_update.h"
#include "shell/src/window/startup.h"

namespace shell {

struct App;

// Loads the update state of this shell version, installs the first loadable stored release as
// an attempt and registers the frontend on the App. Answers the attempt installed, if any.
std::optional<std::uint64_t> start_frontend_updates(App& app, const FrontendUpdateConfig& config,
                                                    const std::filesystem::path& data_root);

// Starts a watch thread on window `label`: mode 1 watches attempt `n`, mode 0 only shows the
// window when the page never reported ready.
void start_frontend_watch(App& app, std::shared_ptr<Frontend> frontend, int mode, std::uint64_t n,
                          std::string label, std::optional<std::string> return_url);

}  // namespace shell
