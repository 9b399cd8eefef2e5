/*
 * Answers page files from an installed release in place of the built-in ones and tightens response
 * headers. FrontendAssets reads the bundle held by InstalledFrontend under a shared lock, while
 * replace swaps it under the exclusive one. The header functions touch none of that state:
 * harden_frontend_response edits a header list in place and runs its policy through
 * harden_script_policy.
 */
#include "shell/src/frontend/frontend_assets.h"

#include <algorithm>
#include <mutex>

#include "shell/src/frontend/mime.h"

namespace shell {
namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool same_header_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // Folds ASCII letters only, so the result does not depend on the locale.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The directive's tokens joined by single spaces, without 'unsafe-inline'.
std::string without_unsafe_inline(std::string_view directive) {
  std::string out;
  std::size_t i = 0;
  while (i < directive.size()) {
    while (i < directive.size() && is_ascii_space(directive[i])) ++i;
    std::size_t end = i;
    while (end < directive.size() && !is_ascii_space(directive[end])) ++end;
    const std::string_view token = directive.substr(i, end - i);
    // A token is empty only when whitespace ends the directive.
    if (!token.empty() && token != "'unsafe-inline'") {
      if (!out.empty()) out += ' ';
      out += token;
    }
    i = end;
  }
  return out;
}

}  // namespace

void InstalledFrontend::replace(std::optional<FrontendBundle> bundle) {
  std::optional<FrontendBundle> old;
  {
    std::unique_lock lock(mu_);
    old.swap(bundle_);
    bundle_ = std::move(bundle);
  }
  // The old release (up to 64 MiB) is freed outside the lock, so readers never wait for it.
}

bool InstalledFrontend::has_bundle() const {
  std::shared_lock lock(mu_);
  return bundle_.has_value();
}

bool is_page_path(std::string_view key) { return key.starts_with(kAssetPathPrefix); }

FrontendAssets::FrontendAssets(std::shared_ptr<const AssetProvider> built_in,
                               std::shared_ptr<const InstalledFrontend> installed)
    : built_in_(std::move(built_in)), installed_(std::move(installed)) {}

std::optional<AssetFile> FrontendAssets::get(std::string_view key) const {
  if (installed_ && is_page_path(key)) {
    // Outer: whether a bundle answered at all; inner: the file, if the bundle has it.
    auto answer = installed_->with_bundle(
        [&](const FrontendBundle* bundle) -> std::optional<std::optional<AssetFile>> {
          if (!bundle) return std::nullopt;
          auto bytes = bundle->file(key);
          // The outer optional must be engaged here; a plain nullopt would read as "no bundle" and
          // fall through to the built-in pages.
          if (!bytes) return std::optional<AssetFile>();
          // Copied while the read lock is held, since replace may free the bundle's bytes once it
          // is released.
          return AssetFile{std::string(mime_type_of(key)), std::string(*bytes)};
        });
    if (answer) return std::move(*answer);
  }
  if (!built_in_) return std::nullopt;
  return built_in_->get(key);
}

std::string harden_script_policy(std::string_view policy) {
  if (!std::ranges::all_of(policy, [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 32 && b <= 126);
      })) {
    return std::string(policy);
  }
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t semi = policy.find(';', start);
    const std::string_view piece = policy.substr(
        start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    std::size_t lead = 0;
    while (lead < piece.size() && is_ascii_space(piece[lead])) ++lead;
    // The trailing space keeps longer names such as script-src-elem from matching.
    if (piece.substr(lead).starts_with("script-src ")) {
      out += without_unsafe_inline(piece);
    } else {
      // Copied with its own leading space, so "script-src 'self' 'unsafe-inline'; img-src *"
      // becomes "script-src 'self';  img-src *" with two spaces, which policy parsing ignores.
      out += piece;
    }
    if (semi == std::string_view::npos) return out;
    out += "; ";
    start = semi + 1;
  }
}

void harden_frontend_response(HeaderList& headers) {
  std::erase_if(headers, [](const auto& h) { return same_header_name(h.first, "Cache-Control"); });
  headers.emplace_back("Cache-Control", "no-store");
  // Searched after the append, because emplace_back may invalidate iterators.
  auto csp = std::ranges::find_if(
      headers, [](const auto& h) { return same_header_name(h.first, "Content-Security-Policy"); });
  if (csp != headers.end()) csp->second = harden_script_policy(csp->second);
}

}  // namespace shell
