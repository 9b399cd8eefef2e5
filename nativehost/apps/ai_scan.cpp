/*
 * Finds installed AI applications by matching the first word of a name against a fixed table of
 * services. `ScanRoots::from_environment` turns the environment into folders to search, and
 * `scan_ai_applications` walks them with a `Collector`: desktop entries first, then program
 * folders, plain binaries and AppImages. Each find passes through `add`, which drops a program
 * already seen, so the earlier source decides the name shown. The reply carries the applications
 * and an `incomplete` flag for scans that may have missed some.
 */
#include "nativehost/apps/ai_scan.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

namespace nativehost {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Service {
  std::string_view key;
  std::string_view name;
};

constexpr Service kServices[] = {
    {"gemini", "Gemini"},           {"cursor", "Cursor"},
    {"antigravity", "Antigravity"}, {"grok", "Grok"},
    {"chatgpt", "ChatGPT"},         {"manus", "Manus"},
    {"midjourney", "Midjourney"},   {"claude", "Claude"},
    {"anthropic", "Anthropic"},     {"muse", "Muse"},
    {"perplexity", "Perplexity"},
};

constexpr std::uintmax_t kMaxDesktopFileBytes = 65'536;
// The cap applies to one listing: a folder with exactly 10,000 entries is still complete, and one
// more makes the scan incomplete.
constexpr std::size_t kMaxEntriesPerFolder = 10'000;

std::string_view display_name(std::string_view key) {
  for (const auto& s : kServices) {
    if (s.key == key) return s.name;
  }
  // A key outside the table is shown as it is.
  return key;
}

// Symbolic links are followed, and a failed lookup counts as not executable. Folders need the
// first test, because they usually carry the execute bit too.
bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

std::vector<fs::path> split_paths(const char* value, std::vector<fs::path> fallback) {
  // The fallback serves a variable that is unset or empty. One that holds nothing but relative
  // parts gives an empty list instead, since those parts are dropped below.
  if (!value || !*value) return fallback;
  std::vector<fs::path> out;
  std::stringstream in(value);
  for (std::string part; std::getline(in, part, ':');) {
    if (!part.empty() && part[0] == '/') out.emplace_back(part);
  }
  return out;
}

// Lists a folder; an existing folder that cannot be read, or holds more entries than are looked
// at, marks the scan incomplete.
std::vector<fs::directory_entry> list(const fs::path& dir, bool& incomplete) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    if (ec && ec != std::errc::no_such_file_or_directory) incomplete = true;
    return out;
  }
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) {
    incomplete = true;
    return out;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      incomplete = true;
      break;
    }
    // What lies past the cap is not looked at, so the answer may miss programs.
    if (out.size() == kMaxEntriesPerFolder) {
      incomplete = true;
      break;
    }
    out.push_back(*it);
  }
  return out;
}

// The words of an Exec value, unquoted.
std::vector<std::string> exec_words(std::string_view exec) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < exec.size()) {
    while (i < exec.size() && exec[i] == ' ') ++i;
    if (i >= exec.size()) break;
    std::string word;
    if (exec[i] == '"') {
      for (++i; i < exec.size() && exec[i] != '"'; ++i) {
        // Inside quotes a backslash makes the next character literal, so `"a\"b"` gives `a"b`. A
        // backslash at the very end is kept.
        if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
        word += exec[i];
      }
      ++i;
    } else {
      for (; i < exec.size() && exec[i] != ' '; ++i) word += exec[i];
    }
    words.push_back(std::move(word));
  }
  return words;
}

// The program an Exec value starts: past a leading "env" and its variable assignments.
std::string exec_program(std::string_view exec) {
  auto words = exec_words(exec);
  std::size_t i = 0;
  // For `env A=1 /opt/x/run %U` the words "env" and "A=1" are passed over and "/opt/x/run" is
  // returned. The test is on the file name, so "/usr/bin/env" works as well.
  if (i < words.size() && fs::path(words[i]).filename() == "env") {
    ++i;
    while (i < words.size() && words[i].find('=') != std::string::npos) ++i;
  }
  return i < words.size() ? words[i] : std::string();
}

class Collector {
 public:
  // Keeps a reference, so the roots must outlive the collector.
  explicit Collector(const ScanRoots& roots) : roots_(roots) {}

  void add(std::string_view key, std::string name, const fs::path& program) {
    std::error_code ec;
    // Links are resolved for the identity alone, so a program and a link to it count as one. The
    // path reported stays the one that was found, and if resolving fails it also serves as the
    // identity.
    auto canonical = fs::weakly_canonical(program, ec);
    const std::string id_path = ec ? program.string() : canonical.string();
    if (!seen_.insert(id_path).second) return;
    json app{{"executable", program.filename().string()},
             {"executablePath", program.string()},
             {"icon", std::string(key)},
             {"id", "ai:" + id_path},
             {"name", std::move(name)}};
    // A path or name that is not UTF-8 cannot go into the reply, and would sink the apps found
    // with it; the path must stay usable as it is, so the entry is left out rather than mended.
    try {
      (void)app.dump();
    } catch (const json::type_error&) {
      incomplete_ = true;
      return;
    }
    apps_.push_back(std::move(app));
  }

  fs::path resolve(const std::string& program) const {
    if (program.empty()) return {};
    // A path is held to what a bare name must be: an entry naming any file is no program.
    if (program.find('/') != std::string::npos) {
      return program[0] == '/' && is_executable_file(program) ? fs::path(program) : fs::path();
    }
    // Folders are tried in PATH order and the first executable wins, as in a shell.
    for (const auto& dir : roots_.path_dirs) {
      if (is_executable_file(dir / program)) return dir / program;
    }
    return {};
  }

  void desktop_file(const fs::path& file) {
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    if (ec || size > kMaxDesktopFileBytes) return;
    std::ifstream in(file);
    if (!in) {
      incomplete_ = true;
      return;
    }
    bool in_entry = false;
    std::string name, exec, type;
    bool hidden = false;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with("[")) {
        // A new group header ends the main entry, so the "Exec" of a "[Desktop Action ...]" group
        // does not replace the application's own.
        in_entry = line == "[Desktop Entry]";
        continue;
      }
      if (!in_entry) continue;
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      auto k = line.substr(0, eq);
      while (!k.empty() && k.back() == ' ') k.pop_back();
      auto v = line.substr(eq + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      // The key must match exactly, which leaves out translated names such as "Name[de]". A
      // repeated key overwrites the earlier value.
      if (k == "Name")
        name = v;
      else if (k == "Exec")
        exec = v;
      else if (k == "Type")
        type = v;
      else if (k == "Hidden")
        hidden = v == "true";
    }
    if (type != "Application" || hidden) return;
    const auto program = resolve(exec_program(exec));
    // The entry's name is tried first; a name that starts with some other word still counts if the
    // program's file name matches. Without a program that can be run the entry is dropped.
    std::string_view key = ai_service_of(name);
    if (key.empty() && !program.empty()) key = ai_service_of(program.filename().string());
    if (key.empty() || program.empty()) return;
    add(key, name, program);
  }

  void program_folder(const fs::directory_entry& dir) {
    std::error_code ec;
    if (!dir.is_directory(ec)) return;
    auto key = ai_service_of(dir.path().filename().string());
    if (key.empty()) return;
    // Looks at the top level before "bin" and stops at the first match. The file must belong to
    // the same service as the folder, so "/opt/Cursor/cursor" is taken and a helper with another
    // name is not.
    for (const auto& sub : {dir.path(), dir.path() / "bin"}) {
      for (const auto& e : list(sub, incomplete_)) {
        if (ai_service_of(e.path().filename().string()) == key && is_executable_file(e.path())) {
          add(key, std::string(display_name(key)), e.path());
          return;
        }
      }
    }
  }

  void binary(const fs::directory_entry& e, bool appimage_only) {
    const auto file = e.path().filename().string();
    if (appimage_only) {
      auto lower = file;
      // The suffix is compared in lower case, so "Cursor-1.0.AppImage" passes, and its first word
      // gives "cursor". `unsigned char` keeps bytes above 127 within the range `tolower` accepts.
      std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (!lower.ends_with(".appimage")) return;
    }
    auto key = ai_service_of(file);
    if (!key.empty() && is_executable_file(e.path())) {
      add(key, std::string(display_name(key)), e.path());
    }
  }

  // The order of the loops is a rule, because `add` keeps the first find: a desktop entry supplies
  // its own name, while the later sources use the name from the table. The list is moved out at
  // the end, so a collector serves for one call.
  json result() {
    for (const auto& dir : roots_.desktop_dirs) {
      for (const auto& e : list(dir, incomplete_)) {
        if (e.path().extension() == ".desktop") desktop_file(e.path());
      }
    }
    for (const auto& dir : roots_.program_dirs) {
      for (const auto& e : list(dir, incomplete_)) program_folder(e);
    }
    for (const auto& dir : roots_.binary_dirs) {
      for (const auto& e : list(dir, incomplete_)) binary(e, false);
    }
    for (const auto& dir : roots_.appimage_dirs) {
      for (const auto& e : list(dir, incomplete_)) binary(e, true);
    }
    return json{{"applications", std::move(apps_)}, {"incomplete", incomplete_}};
  }

 private:
  const ScanRoots& roots_;
  json apps_ = json::array();
  std::set<std::string> seen_;
  bool incomplete_ = false;
};

}  // namespace

ScanRoots ScanRoots::from_environment() {
  ScanRoots r;
  const char* home_env = std::getenv("HOME");
  const fs::path home = home_env && *home_env ? fs::path(home_env) : fs::path();
  std::vector<fs::path> data_home = split_paths(std::getenv("XDG_DATA_HOME"), {});
  // Also applies when XDG_DATA_HOME holds no absolute path. Without HOME the per-user folders are
  // left out.
  if (data_home.empty() && !home.empty()) data_home.push_back(home / ".local" / "share");
  auto data_dirs = split_paths(std::getenv("XDG_DATA_DIRS"), {"/usr/local/share", "/usr/share"});
  for (const auto& d : data_home) r.desktop_dirs.push_back(d / "applications");
  for (const auto& d : data_dirs) r.desktop_dirs.push_back(d / "applications");
  r.program_dirs.push_back("/opt");
  if (!home.empty()) {
    r.program_dirs.push_back(home / ".local" / "opt");
    r.binary_dirs.push_back(home / ".local" / "bin");
    r.appimage_dirs.push_back(home / "Applications");
  }
  r.path_dirs = split_paths(std::getenv("PATH"), {"/usr/local/bin", "/usr/bin", "/bin"});
  return r;
}

// Takes the first run of letters and digits, in lower case: "Claude Desktop" gives "claude", while
// "ChatGPT2" gives "chatgpt2" and matches nothing. The view returned points into the static table,
// not into `name`, so callers may pass a temporary string and keep the result.
std::string_view ai_service_of(std::string_view name) {
  std::string first;
  std::size_t i = 0;
  while (i < name.size() && !std::isalnum(static_cast<unsigned char>(name[i]))) ++i;
  for (; i < name.size() && std::isalnum(static_cast<unsigned char>(name[i])); ++i) {
    first += static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
  }
  for (const auto& s : kServices) {
    if (s.key == first) return s.key;
  }
  return {};
}

json scan_ai_applications(const ScanRoots& roots) { return Collector(roots).result(); }

}  // namespace nativehost
