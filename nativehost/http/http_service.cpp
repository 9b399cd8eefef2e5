/*
 * Carries out HTTP requests described in JSON, restricted to one configured origin, and lets
 * another thread cancel them by request id. perform checks the request, registers a shared
 * Transfer under its id, then drives a curl multi handle on the calling thread until the transfer
 * ends. The curl callbacks collect body and headers into a Received under size limits, and the
 * result becomes a JSON reply or an error code. cancel and cancel_all find the Transfer through
 * active_, set its flag and wake the poll. Where both locks are held, mu_ is taken before a
 * Transfer's own mutex.
 */
#include "nativehost/http/http_service.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "desktop_common/line_protocol.h"
#include "nativehost/http/service_origin.h"

namespace nativehost {

using nlohmann::json;

// Shared between the thread in perform and those that cancel. It is held by shared_ptr, so a
// canceller that has already looked it up can still lock it after perform has returned.
struct HttpService::Transfer {
  // Guards both fields below. Holding it during a wakeup also keeps perform from freeing the multi
  // handle meanwhile.
  std::mutex mu;
  bool cancelled = false;
  // Borrowed from perform, which sets it to null before the handle is cleaned up; cancellers must
  // check it under mu.
  CURLM* multi = nullptr;
};

namespace {

// Applied in both perform and cancel, so an id that one accepts is not refused by the other for
// its length.
constexpr std::size_t kMaxRequestIdBytes = 128;
constexpr std::size_t kMaxEarlyCancels = 256;
// What the reply line may hold of an answer: all of it but room for the envelope.
constexpr std::size_t kMaxReplyBytes = shell::kMaxNativeLineBytes - 1024;

std::unexpected<std::string> fail(std::string code) { return std::unexpected(std::move(code)); }

// The characters HTTP allows in a header name. The parameter is unsigned because std::isalnum is
// undefined for negative char values.
bool is_token_char(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Headers that say where the request goes or where its body ends are curl's to write: the page's
// own would send the request to another site behind the origin's address, or let its body be read
// as a further request. A browser refuses them to pages too.
bool routes_or_frames(std::string name) {
  static constexpr std::string_view kNames[] = {"host",       "content-length", "transfer-encoding",
                                                "connection", "keep-alive",     "upgrade",
                                                "te",         "trailer"};
  // Header names are case-insensitive, so "Host" and "HOST" must both match the lower-case list.
  std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::ranges::find(kNames, name) != std::end(kNames);
}

bool valid_header(const std::string& name, const std::string& value) {
  if (name.empty() || !std::ranges::all_of(name, [](unsigned char c) { return is_token_char(c); }))
    return false;
  if (routes_or_frames(name)) return false;
  // A CR or LF would let the value start another header line, and a NUL would cut the line short
  // when it is passed on as a C string.
  return std::ranges::none_of(value, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Compares exactly, in upper case; perform converts the method first, so "patch" passes as
// "PATCH".
bool valid_method(const std::string& m) {
  static constexpr std::string_view kMethods[] = {"GET",    "POST", "PUT",    "PATCH",
                                                  "DELETE", "HEAD", "OPTIONS"};
  return std::ranges::find(kMethods, m) != std::end(kMethods);
}

// What the two curl callbacks gather for one transfer. limits must be set before the transfer
// starts, since both callbacks read through it.
struct Received {
  const HttpLimits* limits = nullptr;
  std::string body;
  json headers = json::object();
  std::size_t header_bytes = 0;
  bool too_large = false;
};

// Returning fewer bytes than were given makes curl abort the transfer. too_large records the
// reason, as curl itself would report just a write error. A body of exactly the limit is still
// accepted.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* r = static_cast<Received*>(user);
  const std::size_t n = size * count;
  if (r->body.size() + n > r->limits->max_response_bytes) {
    r->too_large = true;
    return 0;
  }
  r->body.append(data, n);
  return n;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Outside bytes as text; bytes that are not UTF-8 become U+FFFD.
std::string as_text(std::string body) {
  // Dumping with the replace handler swaps the invalid bytes, and parsing the quoted text back
  // undoes the JSON escapes.
  auto quoted = json(std::move(body)).dump(-1, ' ', false, json::error_handler_t::replace);
  return json::parse(quoted).get<std::string>();
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* r = static_cast<Received*>(user);
  const std::size_t n = size * count;
  // Counted over the whole exchange: a new status line clears the headers but not this total.
  r->header_bytes += n;
  if (r->header_bytes > r->limits->max_header_bytes) {
    r->too_large = true;
    return 0;
  }
  std::string_view line(data, n);
  // Each response of the exchange (an interim 100, say) starts its own header block.
  if (line.starts_with("HTTP/")) {
    r->headers = json::object();
    return n;
  }
  auto colon = line.find(':');
  // The blank line that ends a header block has no colon and is passed over here.
  if (colon == std::string_view::npos) return n;
  // A header that is not UTF-8 (a Latin-1 file name, say) must not make the reply unencodable.
  std::string name = as_text(std::string(line.substr(0, colon)));
  std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string value = as_text(trim(line.substr(colon + 1)));
  auto& slot = r->headers[name];
  // A new slot is null and takes the value as it is; a repeated name is joined, so "Vary: a" and
  // "vary: b" give "a, b".
  slot = slot.is_string() ? slot.get<std::string>() + ", " + value : value;
  return n;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

HttpService::HttpService(std::optional<std::string> service_origin, HttpLimits limits)
    : origin_(std::move(service_origin)), limits_(limits) {}

HttpService::~HttpService() { cancel_all(); }

// Blocks the calling thread until the transfer ends, fails, times out or is cancelled. Arguments
// are checked before the origin, and nothing is registered until both have passed.
Reply HttpService::perform(const json& args) {
  if (!args.is_array() || args.empty() || !args[0].is_object()) return fail("INVALID_ARGUMENT");
  const json& req = args[0];
  auto id = req.find("requestId");
  auto url = req.find("url");
  if (id == req.end() || !id->is_string() || id->get_ref<const std::string&>().empty() ||
      id->get_ref<const std::string&>().size() > kMaxRequestIdBytes || url == req.end() ||
      !url->is_string()) {
    return fail("INVALID_ARGUMENT");
  }
  const std::string request_id = id->get<std::string>();
  std::string method = "GET";
  if (auto m = req.find("method"); m != req.end() && !m->is_null()) {
    if (!m->is_string()) return fail("INVALID_ARGUMENT");
    method = m->get<std::string>();
    std::ranges::transform(method, method.begin(), [](unsigned char c) { return std::toupper(c); });
  }
  if (!valid_method(method)) return fail("HTTP_METHOD_UNSUPPORTED");
  std::optional<std::string> body;
  if (auto b = req.find("body"); b != req.end() && !b->is_null()) {
    if (!b->is_string()) return fail("DESKTOP_HTTP_BODY_UNSUPPORTED");
    body = b->get<std::string>();
  }
  auto timeout = limits_.default_timeout;
  if (auto t = req.find("timeout"); t != req.end() && !t->is_null()) {
    if (!t->is_number() || !(t->get<double>() > 0)) return fail("INVALID_ARGUMENT");
    // The limit is applied while the value is still a double, so a huge number cannot overflow the
    // cast.
    timeout = std::chrono::milliseconds(static_cast<long long>(
        std::min(t->get<double>(), static_cast<double>(limits_.max_timeout.count()))));
    // A timeout of 0.4 is cut to 0 by the cast, and curl takes 0 as no time limit at all, hence
    // the floor of 1 ms.
    timeout = std::max(timeout, std::chrono::milliseconds(1));
  }
  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    // Appending to a non-empty list returns the same head, so the pointer is released before
    // reset; otherwise reset would free the list it is about to keep. On failure the old list
    // stays owned.
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  if (auto h = req.find("headers"); h != req.end() && !h->is_null()) {
    if (!h->is_object()) return fail("INVALID_ARGUMENT");
    for (const auto& [name, value] : h->items()) {
      if (!value.is_string()) continue;  // the page drops these too
      const auto& v = value.get_ref<const std::string&>();
      if (!valid_header(name, v)) return fail("HTTP_HEADER_INVALID");
      // "Name;" is curl's way to send a header with an empty value.
      if (!add_header(v.empty() ? name + ";" : name + ": " + v)) return fail("HTTP_REQUEST_FAILED");
    }
  }
  // curl would otherwise wait for a 100 Continue before sending a larger body.
  if (!add_header("Expect:")) return fail("HTTP_REQUEST_FAILED");

  if (!origin_) return fail("SERVICE_ORIGIN_NOT_CONFIGURED");
  if (url_origin(url->get_ref<const std::string&>()) != origin_) {
    return fail("DESKTOP_API_ORIGIN_REJECTED");
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail("HTTP_REQUEST_FAILED");
  auto transfer = std::make_shared<Transfer>();
  transfer->multi = multi.get();
  {
    // The early-cancel check and the registration share one lock, so a concurrent cancel either
    // finds the request in active_ or has left its id to be found here.
    std::lock_guard lock(mu_);
    if (auto early = std::ranges::find(early_cancels_, request_id); early != early_cancels_.end()) {
      early_cancels_.erase(early);
      return fail("HTTP_CANCELLED");
    }
    // A duplicate leaves before unregister exists, so the entry of the request already running is
    // not erased.
    if (!active_.emplace(request_id, transfer).second) return fail("HTTP_DUPLICATE_REQUEST_ID");
  }
  // Runs on every return from here on. Being declared after multi, it is destroyed before it, so
  // no canceller can wake a freed handle. It lets go of t->mu before taking mu_, which avoids a
  // deadlock with cancel_all's opposite order.
  struct Unregister {
    HttpService* self;
    const std::string& id;
    std::shared_ptr<Transfer> t;
    ~Unregister() {
      {
        std::lock_guard lock(t->mu);
        t->multi = nullptr;
      }
      std::lock_guard lock(self->mu_);
      self->active_.erase(id);
    }
  } unregister{this, request_id, transfer};

  Received received;
  received.limits = &limits_;
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url->get_ref<const std::string&>().c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its timeouts, which is unsafe with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Never through a proxy from the environment, and never on to another origin.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // curl does not copy this list; it is declared before easy and so outlives the handle.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &received);
  if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (body) {
      // The size must be set before COPYPOSTFIELDS, which copies that many bytes; without it the
      // body would end at its first NUL.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body->c_str());
    }
  }

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) return fail("HTTP_REQUEST_FAILED");
  bool cancelled = false;
  for (;;) {
    {
      // Checked before each step. A cancel landing between this check and the poll is not lost,
      // because a wakeup sent beforehand makes the next poll return at once.
      std::lock_guard lock(transfer->mu);
      cancelled = transfer->cancelled;
    }
    if (cancelled) break;
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    if (running == 0) break;
    // A cancel wakes the poll at once; the second is only a ceiling.
    if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) break;
  }
  // Stays a failure if the loop broke off before curl reported a finished transfer, so a partial
  // answer is not returned as a success.
  CURLcode code = CURLE_FAILED_INIT;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg == CURLMSG_DONE) code = msg->data.result;
  }
  curl_multi_remove_handle(multi.get(), e);

  // The order matters: a size abort also leaves an error in code, so the specific reasons are
  // tested before the general one.
  if (cancelled) return fail("HTTP_CANCELLED");
  if (received.too_large) return fail("HTTP_RESPONSE_TOO_LARGE");
  if (code == CURLE_OPERATION_TIMEDOUT) return fail("BUSINESS_API_TIMEOUT");
  if (code != CURLE_OK)
    return fail(std::string("HTTP_REQUEST_FAILED: ") + curl_easy_strerror(code));
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  json reply{{"body", as_text(std::move(received.body))},
             {"headers", std::move(received.headers)},
             {"status", status}};
  // The cap counts raw bytes; escaped for the reply line (control bytes six-fold, bytes that are
  // not UTF-8 three-fold), a body under it can still outgrow the line.
  if (reply.dump().size() > kMaxReplyBytes) return fail("HTTP_RESPONSE_TOO_LARGE");
  return reply;
}

// Answers null whether or not the request was found, and does not wait for it to stop; the
// request's own reply carries HTTP_CANCELLED.
Reply HttpService::cancel(const json& args) {
  if (!args.is_array() || args.empty() || !args[0].is_string()) return fail("INVALID_ARGUMENT");
  const auto& id = args[0].get_ref<const std::string&>();
  if (id.empty() || id.size() > kMaxRequestIdBytes) return fail("INVALID_ARGUMENT");
  std::shared_ptr<Transfer> t;
  {
    std::lock_guard lock(mu_);
    auto it = active_.find(id);
    if (it == active_.end()) {
      // The cancel may have overtaken its request on the way here.
      early_cancels_.push_back(id);
      // Drops the oldest id once a 257th is added, so cancels that never meet a request cannot
      // pile up.
      if (early_cancels_.size() > kMaxEarlyCancels) early_cancels_.pop_front();
      return json(nullptr);
    }
    t = it->second;
  }
  std::lock_guard lock(t->mu);
  t->cancelled = true;
  // multi is null when perform has already finished with the handle; then there is nothing to
  // wake.
  if (t->multi) curl_multi_wakeup(t->multi);
  return json(nullptr);
}

// Marks and wakes the requests registered at this moment, without waiting for their perform calls
// to return. Entries stay in active_ until each perform removes its own, which needs mu_ and so
// waits for this loop.
void HttpService::cancel_all() {
  std::lock_guard lock(mu_);
  for (auto& [id, t] : active_) {
    std::lock_guard tlock(t->mu);
    t->cancelled = true;
    if (t->multi) curl_multi_wakeup(t->multi);
  }
}

}  // namespace nativehost
