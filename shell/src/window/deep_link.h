#pragma once

// Deep links of the build's scheme and the second start of the shell.

#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct App;

// The arguments that are URLs of one of `schemes`, in order: what the deep-link component
// announces as one "deep-link://new-url" payload. Arguments that are not UTF-8 are dropped.
std::vector<std::string> deep_link_arguments(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& schemes);

// A second start handed over its arguments (UI thread).
void on_second_instance(App& app, const std::vector<std::string>& argv);

// The listener of "deep-link://new-url": `payload` is the JSON text of an array of URLs
// (UI thread).
void handle_deep_link_urls(App& app, std::string_view payload);

}  // namespace shell
