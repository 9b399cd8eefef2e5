/*
 * Fetches a release manifest and its package from one origin, each with a single blocking GET.
 * Both requests run through fetch, which streams the body into a Sink: the manifest collects in
 * memory, while the package goes straight to a newly created file in the store. Each call has its
 * own curl handle and Sink, and the object's members are only read after construction. A failure
 * comes back as a code, and a partly written package file is removed before that answer.
 */
#include "nativehost/updates/frontend_release.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

#include "nativehost/http/service_origin.h"

#ifndef QUENLARK_RELEASE_ORIGIN
#define QUENLARK_RELEASE_ORIGIN ""
#endif
#ifndef QUENLARK_SHELL_VERSION
#define QUENLARK_SHELL_VERSION "0.0.0"
#endif

namespace nativehost {
namespace {

constexpr std::string_view kManifestPath = "/frontend-release/manifest.json";
constexpr std::string_view kPackagePath = "/frontend-release/package.gz";

// Wraps a code so that a Reply can be returned from it directly.
std::unexpected<std::string> refuse(std::string_view code) {
  return std::unexpected(std::string(code));
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};

// Where the body goes: a string, or a file descriptor; either stops past the cap.
struct Sink {
  // Both counts are in bytes. When text is set it takes the body; otherwise fd must be open for
  // writing, and the caller closes it.
  std::size_t cap = 0;
  std::size_t got = 0;
  std::string* text = nullptr;
  int fd = -1;
  bool failed = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t len = size * n;
  // libcurl treats a count other than len as a write error. With a cap of 16384 and 16000 bytes
  // received, a block of 500 would make 16500, so none of that block is stored.
  if (sink->got + len > sink->cap) return 0;  // aborts the transfer
  sink->got += len;
  if (sink->text) {
    sink->text->append(data, len);
    return len;
  }
  std::size_t done = 0;
  while (done < len) {
    // One write may take only part of the block, so the loop goes on from done; an interrupted
    // call is repeated.
    auto w = ::write(sink->fd, data + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      sink->failed = true;
      return 0;
    }
    done += static_cast<std::size_t>(w);
  }
  return len;
}

// One GET with TLS verified and no redirects; true for a complete 200 answer within the cap.
bool fetch(const std::string& url, Sink& sink, long timeout_ms) {
  std::unique_ptr<CURL, EasyDeleter> e(curl_easy_init());
  if (!e) return false;
  curl_easy_setopt(e.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(e.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for its timeouts, which would affect the whole process in a
  // program with threads.
  curl_easy_setopt(e.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(e.get(), CURLOPT_TIMEOUT_MS, timeout_ms);
  // This refuses early when the server announces too large a length; the count in on_body covers a
  // body whose length was not announced.
  curl_easy_setopt(e.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.cap));
  // A private authority for test servers; verification stays on.
  if (const char* ca = std::getenv("QUENLARK_RELEASE_CA_FILE"); ca && *ca) {
    curl_easy_setopt(e.get(), CURLOPT_CAINFO, ca);
  }
  curl_easy_setopt(e.get(), CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e.get(), CURLOPT_WRITEDATA, &sink);
  if (curl_easy_perform(e.get()) != CURLE_OK || sink.failed) return false;
  // A 404 or a redirect also ends as CURLE_OK, with its body already in the sink. Callers must
  // therefore discard what was collected whenever the answer is false.
  long status = 0;
  curl_easy_getinfo(e.get(), CURLINFO_RESPONSE_CODE, &status);
  return status == 200;
}

std::string random_token() {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  // Each digit uses the low four bits of a random number, so 32 digits carry 128 bits; a value
  // ending in binary 1011 gives 11, hence "b".
  for (int i = 0; i < 32; ++i) token.push_back(kHex[rd() & 15]);
  return token;
}

}  // namespace

std::optional<std::string> configured_release_origin() {
  const char* env = std::getenv("QUENLARK_RELEASE_ORIGIN");
  // A variable that is set but empty counts as unset.
  return url_origin(env && *env ? env : QUENLARK_RELEASE_ORIGIN);
}

std::filesystem::path frontend_update_store(const std::filesystem::path& data_root) {
  return data_root / "frontend-updates" / "v2" / QUENLARK_SHELL_VERSION;
}

FrontendRelease::FrontendRelease(std::optional<std::string> origin, std::filesystem::path store,
                                 FrontendReleaseLimits limits)
    : origin_(std::move(origin)), store_(std::move(store)), limits_(limits) {}

Reply FrontendRelease::manifest() {
  if (!origin_) return refuse("RELEASE_ORIGIN_NOT_CONFIGURED");
  std::string text;
  Sink sink{.cap = limits_.max_manifest_bytes, .text = &text};
  if (!fetch(*origin_ + std::string(kManifestPath), sink, limits_.timeout_ms)) {
    return refuse("RELEASE_DOWNLOAD_FAILED");
  }
  // The text is wrapped as a JSON string, not parsed, so the signed bytes reach the shell
  // unchanged.
  return nlohmann::json(text);
}

Reply FrontendRelease::package() {
  if (!origin_) return refuse("RELEASE_ORIGIN_NOT_CONFIGURED");
  std::error_code ec;
  std::filesystem::create_directories(store_, ec);
  if (ec) return refuse("RELEASE_STORE_UNAVAILABLE");
  const std::string token = random_token();
  const auto path = store_ / (token + ".download");
  // O_EXCL refuses a name that already exists, so no earlier download is overwritten; mode 0600
  // keeps the file to its owner.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return refuse("RELEASE_STORE_UNAVAILABLE");
  Sink sink{.cap = limits_.max_package_bytes, .fd = fd};
  const bool ok = fetch(*origin_ + std::string(kPackagePath), sink, limits_.timeout_ms);
  // Closed on success and failure alike, and the result counts, because some file systems report a
  // write error only here.
  const bool closed = ::close(fd) == 0;
  if (!ok || !closed) {
    std::filesystem::remove(path, ec);
    return refuse("RELEASE_DOWNLOAD_FAILED");
  }
  return nlohmann::json(token);
}

}  // namespace nativehost
