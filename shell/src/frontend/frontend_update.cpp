/*
 * Takes a signed frontend release from download to confirmed use. The update task gets a manifest
 * and a package from the native host, checks both, stores them as one release file and records the
 * sequence as pending. An attempt then installs a stored release under its number, which travels
 * in the page URL's query. Either the page confirms that number and the release becomes current,
 * or the watch loop drops it and tries pending, current and previous in turn. One mutex guards the
 * state. Storing, installing and confirming write state.json before the copy in memory changes, so
 * a failed write leaves the old state in force.
 */
#include "shell/src/frontend/frontend_update.h"

#include <array>
#include <thread>
#include <utility>
#include <vector>

#include "shell/src/base/url.h"

namespace shell {

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr std::string_view kAttemptKey = "frontendAttempt";

// Plus signs become spaces before percent decoding, so an encoded plus survives: "a%2Bb+c" gives
// "a+b c". In the other order it would turn into a space.
std::string form_decode(std::string_view text) {
  std::string plus_free(text);
  for (char& c : plus_free) {
    if (c == '+') c = ' ';
  }
  return percent_decode(plus_free);
}

// Works on unsigned bytes, so bytes above 127 suit std::isalnum and index kHex within range. A
// slash, 0x2F, has the halves 2 and 15 and comes out as "%2F".
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Keeps order and duplicates and skips empty pieces: "a=1&&b" gives (a, 1) and (b, ""). Only the
// first equals sign splits, so "k=x=y" has the value "x=y".
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    // The last piece must empty the query explicitly: npos + 1 wraps to 0, and substr(0) would
    // return the same text forever.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    pairs.emplace_back(form_decode(piece.substr(0, eq)),
                       eq == std::string_view::npos ? "" : form_decode(piece.substr(eq + 1)));
  }
  return pairs;
}

// The token becomes a file name in fetch_package, so exactly 32 hex digits are accepted;
// separators and dots are ruled out.
bool is_token(std::string_view token) {
  if (token.size() != 32) return false;
  for (char c : token) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::filesystem::path frontend_update_store(const std::filesystem::path& data_root,
                                            std::string_view shell_version) {
  return data_root / "frontend-updates" / "v2" / std::string(shell_version);
}

// The first matching key decides, even when its value is not a number; later duplicates are not
// looked at.
std::optional<std::uint64_t> frontend_attempt_from_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url || !url->query) return std::nullopt;
  for (const auto& [key, value] : query_pairs(*url->query)) {
    if (key == kAttemptKey) return parse_u64_decimal(value);
  }
  return std::nullopt;
}

// Drops every old attempt pair and appends the new one last, or none without an attempt. With
// attempt 8, the query "a=1&frontendAttempt=7" becomes "a=1&frontendAttempt=8". The path is
// replaced by the fixed index page, and text that does not parse comes back unchanged.
std::string frontend_attempt_url(std::string_view text, std::optional<std::uint64_t> attempt) {
  auto url = parse_url(text);
  if (!url) return std::string(text);
  std::vector<std::pair<std::string, std::string>> kept;
  if (url->query) {
    for (auto& pair : query_pairs(*url->query)) {
      if (pair.first != kAttemptKey) kept.push_back(std::move(pair));
    }
  }
  if (attempt) kept.emplace_back(std::string(kAttemptKey), std::to_string(*attempt));
  std::string out = url->origin() + "/quenlark/index.html";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    out += i == 0 ? "?" : "&";
    out += form_encode(kept[i].first) + "=" + form_encode(kept[i].second);
  }
  if (url->fragment) out += "#" + *url->fragment;
  return out;
}

// Fills in the defaults here so that later code can use write_ops and sleep without checks. The
// installed pointer has no default and must be set by the caller.
Frontend::Frontend(FrontendOptions options, FrontendState state)
    : options_(std::move(options)), state_(state) {
  if (!options_.write_ops) options_.write_ops = &system_durable_write_ops();
  if (!options_.sleep) options_.sleep = [](auto d) { std::this_thread::sleep_for(d); };
}

FrontendState Frontend::load_start_state(const std::filesystem::path& store) {
  auto text = read_frontend_file(store / "state.json", kMaxStateFileBytes);
  FrontendState state = text ? parse_frontend_state(*text) : FrontendState{};
  // Nothing writes or downloads into the store before this start does: what is there was left by
  // a run that was killed mid-write, and would stay for good.
  reclaim_frontend_leftovers(store);
  // A release that never confirmed in the last run is not tried again.
  if (state.attempting) state.forget(*state.attempting);
  // The file still names the attempt until the next successful write_state; a restart before that
  // repeats the same erasure.
  return state;
}

FrontendState Frontend::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::optional<std::uint64_t> Frontend::attempt_from_url(std::string_view url) const {
  return frontend_attempt_from_url(url);
}

std::string Frontend::attempt_url(std::string_view url,
                                  std::optional<std::uint64_t> attempt) const {
  return frontend_attempt_url(url, attempt);
}

// Leaves state_ alone, so each caller decides when memory follows the disk. Callers hold mu_,
// which keeps two writes of state.json from overlapping.
std::expected<void, ErrorCode> Frontend::write_state(const FrontendState& next) const {
  std::error_code ec;
  std::filesystem::create_directories(options_.store, ec);
  if (ec) return refuse("FRONTEND_WRITE_FAILED");
  const std::string text = frontend_state_json(next);
  const std::array<std::string_view, 1> slices{text};
  return write_file_durably(*options_.write_ops, options_.store / "state.json", slices);
}

// A release file is a four-byte little-endian manifest length, the signed manifest, then the
// package. The bytes 2C 01 00 00 mean 300, so the manifest fills offsets 4 to 303 and the package
// starts at 304. Signature and digest are checked on every load, because the file may have changed
// since it was stored.
std::expected<FrontendBundle, ErrorCode> Frontend::load_release(std::uint64_t n) const {
  auto file = read_frontend_file(release_file_path(options_.store, n), kMaxReleaseFileBytes);
  if (!file) return std::unexpected(file.error());
  const std::string_view bytes = *file;
  if (bytes.size() < 4) return refuse("FRONTEND_LENGTH_INVALID");
  // Each byte goes through uint8_t first; a plain char may be signed, and a value such as 0xFF
  // would spread ones over the upper bits.
  const std::uint32_t len = static_cast<std::uint8_t>(bytes[0]) |
                            static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[1])) << 8 |
                            static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[2])) << 16 |
                            static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[3])) << 24;
  if (len > kMaxSignedManifestBytes || bytes.size() < 4 + std::size_t{len}) {
    return refuse("FRONTEND_LENGTH_INVALID");
  }
  auto manifest = verify_frontend_manifest(options_.trust, bytes.substr(4, len));
  if (!manifest) return std::unexpected(manifest.error());
  // Ties the signed sequence to the number in the file name, so a genuine release stored under
  // another number is refused.
  if (manifest->sequence != n) return refuse("FRONTEND_MANIFEST_INVALID");
  const std::string_view package = bytes.substr(4 + len);
  if (auto ok = check_package_digest(package, *manifest); !ok) return std::unexpected(ok.error());
  return read_release_package(package);
}

// The caller holds mu_. The attempt is on disk before the bundle is installed, so if the process
// dies on the new page, load_start_state finds the number and forgets it. When the write fails,
// neither the state nor the installed bundle changes.
std::expected<void, ErrorCode> Frontend::install_attempt(std::uint64_t n, FrontendBundle bundle) {
  FrontendState next = state_;
  next.attempting = n;
  if (auto written = write_state(next); !written) return written;
  state_ = next;
  options_.installed->replace(std::move(bundle));
  return {};
}

Selection Frontend::select_release(int mode, std::uint64_t attempt) {
  std::lock_guard lock(mu_);
  if (mode == 1) {
    // The attempt was confirmed, abandoned or replaced while the watch thread slept, so there is
    // nothing left to roll back.
    if (state_.attempting != attempt) return {.stop = true};
    state_.forget(attempt);
    options_.installed->replace(std::nullopt);
    (void)write_state(state_);
  }
  // Copied after the failed attempt was forgotten, and ordered by preference. Being a copy, it is
  // not disturbed when the loop forgets a release that does not load.
  const std::array<std::optional<std::uint64_t>, 3> candidates{state_.pending, state_.current,
                                                               state_.previous};
  std::uint64_t last = 0;
  for (const auto& candidate : candidates) {
    if (!candidate) continue;
    last = *candidate;
    auto bundle = load_release(*candidate);
    if (!bundle) {
      state_.forget(*candidate);
      (void)write_state(state_);
      continue;
    }
    // A failed state write ends the search too: the result then carries the release number but
    // installed is false.
    const bool installed = install_attempt(*candidate, std::move(*bundle)).has_value();
    return {.installed = installed, .release = *candidate};
  }
  return {.release = last};
}

std::expected<void, ErrorCode> Frontend::confirm_attempt(std::optional<std::uint64_t> p) {
  std::lock_guard lock(mu_);
  if (!state_.attempting) {
    // With no attempt running, a page without a number or with the current one is fine, so
    // confirming twice does no harm.
    if (!p || state_.current == p) return {};
    return refuse("FRONTEND_ATTEMPT_CHANGED");
  }
  if (p != state_.attempting) return refuse("FRONTEND_ATTEMPT_CHANGED");
  FrontendState next = state_;
  // After a fallback to the current release, confirming it leaves current and previous as they
  // are.
  if (state_.current != p) {
    // With current 5 and previous 4, confirming 7 gives current 7 and previous 5. Without a
    // current release the old previous stays.
    next.previous = state_.current ? state_.current : state_.previous;
    // Applies when current was empty and p was the previous release: the same number must not fill
    // both slots.
    if (next.previous == p) next.previous.reset();
    next.current = p;
  }
  // A newer release stored as pending during the attempt stays pending.
  if (next.pending == p) next.pending.reset();
  next.attempting.reset();
  if (auto written = write_state(next); !written) return written;
  state_ = next;
  return {};
}

// False means that n is no longer pending or another attempt is running; an error means that
// loading or installing failed, and n then stays pending.
std::expected<bool, ErrorCode> Frontend::begin_attempt(std::uint64_t n) {
  std::lock_guard lock(mu_);
  if (state_.pending != n || state_.attempting) return false;
  auto bundle = load_release(n);
  if (!bundle) return std::unexpected(bundle.error());
  if (auto installed = install_attempt(n, std::move(*bundle)); !installed) {
    return std::unexpected(installed.error());
  }
  return true;
}

// Puts the current release back, or clears the installed bundle when there is none or it does not
// load. Unlike the rollback in select_release, this does not forget n, so a pending release can be
// attempted again.
void Frontend::abandon_attempt(std::uint64_t n) {
  std::lock_guard lock(mu_);
  if (state_.attempting != n) return;
  std::optional<FrontendBundle> current;
  if (state_.current) {
    if (auto loaded = load_release(*state_.current)) current = std::move(*loaded);
  }
  options_.installed->replace(std::move(current));
  state_.attempting.reset();
  (void)write_state(state_);
}

std::expected<std::string, ErrorCode> Frontend::fetch_manifest() const {
  if (!options_.native) return refuse("FRONTEND_DOWNLOAD_FAILED");
  auto reply = native_host_request(*options_.native, "native:frontendManifest", json::array());
  if (!reply || !reply->is_string()) return refuse("FRONTEND_DOWNLOAD_FAILED");
  return reply->get<std::string>();
}

std::expected<std::string, ErrorCode> Frontend::fetch_package() const {
  if (!options_.native) return refuse("FRONTEND_DOWNLOAD_FAILED");
  auto reply = native_host_request(*options_.native, "native:frontendPackage", json::array());
  // The type check must come first, since get_ref throws when the value is not a string.
  if (!reply || !reply->is_string() || !is_token(reply->get_ref<const std::string&>())) {
    return refuse("FRONTEND_DOWNLOAD_FAILED");
  }
  // The reply names the download rather than carrying it: the bytes are in the store under the
  // token.
  const auto path = options_.store / (reply->get<std::string>() + ".download");
  auto package = read_frontend_file(path, kMaxDownloadBytes);
  std::error_code ignored;
  // Removed even when the read failed, so that failed downloads do not pile up.
  std::filesystem::remove(path, ignored);
  return package;
}

std::expected<void, ErrorCode> Frontend::update_once() {
  auto text = fetch_manifest();
  if (!text) return std::unexpected(text.error());
  auto manifest = verify_frontend_manifest(options_.trust, *text);
  if (!manifest) return std::unexpected(manifest.error());
  {
    std::lock_guard lock(mu_);
    // With highest at 7, a manifest for 7 or below ends here as a success without a download. The
    // lock is released before the fetch so that a slow download does not hold up confirmations or
    // rollbacks.
    if (manifest->sequence <= state_.highest) return {};
  }
  auto package = fetch_package();
  if (!package) return std::unexpected(package.error());
  if (auto ok = check_package_digest(*package, *manifest); !ok) return ok;
  // Unpacked only to prove that the package reads; the raw bytes are what gets stored.
  if (auto bundle = read_release_package(*package); !bundle) {
    return std::unexpected(bundle.error());
  }
  std::lock_guard lock(mu_);
  // Checked again because another run may have stored this release while the lock was free.
  if (manifest->sequence <= state_.highest) return {};
  std::error_code ec;
  std::filesystem::create_directories(options_.store, ec);
  if (ec) return refuse("FRONTEND_WRITE_FAILED");
  const auto len = static_cast<std::uint32_t>(text->size());
  const char prefix[4] = {static_cast<char>(len & 0xFF), static_cast<char>((len >> 8) & 0xFF),
                          static_cast<char>((len >> 16) & 0xFF),
                          static_cast<char>((len >> 24) & 0xFF)};
  const std::array<std::string_view, 3> slices{std::string_view(prefix, 4), *text, *package};
  // The release file goes first, so the state never names a pending release whose file was not
  // written.
  if (auto written = write_file_durably(
          *options_.write_ops, release_file_path(options_.store, manifest->sequence), slices);
      !written) {
    return written;
  }
  FrontendState next = state_;
  next.pending = manifest->sequence;
  next.highest = manifest->sequence;
  if (auto written = write_state(next); !written) return written;
  state_ = next;
  // The release the window is trying out may yet be confirmed.
  const std::array<std::optional<std::uint64_t>, 4> keep{state_.current, state_.previous,
                                                         state_.pending, state_.attempting};
  // Runs after the new state is written; a pending release that this one replaced is no longer on
  // the list.
  prune_frontend_store(options_.store, keep);
  return {};
}

// Each failure is reported as null. A run that finds nothing new still returns a release left
// pending earlier.
CommandResult Frontend::run_update_task() {
  auto run = update_once();
  // A digest mismatch may be a package replaced while it was published; one more try.
  if (!run && run.error() == "FRONTEND_HASH_INVALID") {
    options_.sleep(2s);
    run = update_once();
  }
  if (!run) return json(nullptr);
  std::lock_guard lock(mu_);
  return state_.pending ? json(*state_.pending) : json(nullptr);
}

// Does nothing until set_watch_starter has supplied a starter.
void Frontend::start_watch(std::uint64_t n, std::string window_label, std::string return_url) {
  if (start_watch_) start_watch_(n, std::move(window_label), std::move(return_url));
}

// In mode 1 each round waits, rolls back and navigates to the next choice, which is then watched
// in turn. If 8 stays unconfirmed and 7 installs, the next round watches 7. Mode 0 waits once and
// ends.
void frontend_watch_loop(Frontend* frontend, WatchWindow& window, int mode, std::uint64_t number,
                         std::optional<std::string> return_url) {
  for (;;) {
    const auto period = mode == 0 ? 5s : frontend ? frontend->attempt_watch() : 10s;
    if (!window.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(period))) return;
    if (mode == 0) {
      if (!window.page_ready()) window.show();
      return;
    }
    if (!frontend) return;
    const Selection selection = frontend->select_release(1, number);
    if (selection.stop) return;
    // With nothing installed there is no attempt to watch, so the next round only makes sure that
    // the window gets shown.
    mode = selection.installed ? 1 : 0;
    number = selection.release;
    auto current = window.current_url();
    if (!current) return;
    std::string base;
    if (return_url) {
      base = *return_url;
    } else {
      auto url = parse_url(*current);
      // Drops the query and replaces the fragment, so the page opens at its login route.
      base = url ? url->origin() + url->path + "#/login" : *current;
    }
    if (!window.navigate(frontend_attempt_url(
            base, selection.installed ? std::optional(number) : std::nullopt))) {
      window.show();
      return;
    }
  }
}

}  // namespace shell
