/*
 * Runs blocking HTTP requests on libcurl while name lookup and dialling stay with dialControl. A
 * request registers with the pool, has its URL split into a target, and takes a slot out of the
 * pool so that no other request can touch its handles. libcurl then calls back into the request's
 * state to open the socket, load the extra CA file and collect the body. A successful transfer
 * gives the slot back with its connection; other endings destroy it. The pool's mutex guards both
 * the idle slots and the active contexts, which shutdown cancels.
 */
#include "engine/proxy/vv/controlhttp.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "engine/common/settings.h"
#include "engine/proxy/vv/controldial.h"

namespace zorv::vv {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr long kRequestTimeoutMs = 30'000;
// Our own dial takes up to 10 s, then the TLS handshake up to 10 s more.
constexpr long kConnectPhaseTimeoutMs = 20'000;
constexpr long kExpect100Ms = 1'000;
// Used twice: to drop idle slots from the pool, and as libcurl's own age limit for reusing a
// connection.
constexpr long kIdleConnSeconds = 90;
constexpr size_t kMaxIdleSlots = 10;
constexpr size_t kMaxBody = 32 << 20;
// Names never reach the system resolver: each is pinned to this stand-in address, which is
// never dialled because the open-socket callback dials through dialControl instead.
constexpr const char* kPinnedAddress = "127.0.0.1";

// State of one Do call. The libcurl callbacks reach it through a raw pointer, so it must outlive
// the transfer. They can only return codes, so dialErr and tooLarge carry the real reason back to
// Do.
struct RequestState {
  Ctx ctx;
  std::string dialAddress;
  std::string caFile;
  std::optional<Error> dialErr;
  std::string body;
  bool tooLarge = false;
};

// Hands libcurl a socket that dialControl has already connected. The address libcurl proposes is
// ignored, since for names it is just the pinned one.
curl_socket_t openSocket(void* clientp, curlsocktype purpose, curl_sockaddr* /*addr*/) {
  auto* st = static_cast<RequestState*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  auto fd = dialControl(st->ctx, "tcp", st->dialAddress);
  if (!fd) {
    st->dialErr = fd.error();
    return CURL_SOCKET_BAD;
  }
  // From here libcurl owns the descriptor and closes it, so the UniqueFd must let go.
  return fd->release();
}

// Without this answer libcurl would call connect() itself on the socket that is already connected.
int sockOpt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

size_t writeBody(char* data, size_t size, size_t n, void* userp) {
  auto* st = static_cast<RequestState*>(userp);
  size_t len = size * n;
  // Taking fewer bytes than offered makes libcurl abort the transfer. A body of exactly 32 MiB
  // still passes; one byte more stops it.
  if (st->body.size() + len > kMaxBody) {
    st->tooLarge = true;
    return 0;
  }
  st->body.append(data, len);
  return len;
}

// Adds the extra CA file to the roots already in the store. A file that cannot be loaded fails the
// connection instead of being skipped.
CURLcode sslContext(CURL*, void* sslctx, void* userp) {
  auto* st = static_cast<RequestState*>(userp);
  if (st->caFile.empty()) return CURLE_OK;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  if (X509_STORE_load_file(store, st->caFile.c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

// Shapes the verb for error texts only, "POST" becoming "Post"; the request itself is sent with
// req.method.
std::string methodWord(std::string_view method) {
  std::string w;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    w.push_back(i == 0 ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                       : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return w;
}

struct Target {
  std::string origin;
  std::string host;  // without brackets
  std::string port;
  bool isIPLiteral = false;
};

Result<Target> parseTarget(const std::string& url) {
  CURLU* u = curl_url();
  auto cleanup = [&] { curl_url_cleanup(u); };
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    cleanup();
    return fail(Error("invalid URL"));
  }
  char *scheme = nullptr, *host = nullptr, *port = nullptr;
  curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(u, CURLUPART_HOST, &host, 0);
  // Fills in the scheme's port when the URL has none, so an https URL without a port shares its
  // origin with one that spells out 443.
  curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
  Target t;
  std::string s = scheme ? scheme : "";
  if (host) t.host = host;
  if (port) t.port = port;
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  cleanup();
  if (s != "https" && s != "http") return fail(errorf("unsupported protocol scheme {:?}", s));
  if (t.host.empty() || t.port.empty()) return fail(Error("invalid URL"));
  // libcurl keeps the brackets of an IPv6 host: "[::1]" has 5 characters, and taking 3 from index
  // 1 leaves "::1".
  if (t.host.front() == '[') {
    t.host = t.host.substr(1, t.host.size() - 2);
    t.isIPLiteral = true;
  } else {
    boost::system::error_code ec;
    boost::asio::ip::make_address(t.host, ec);
    t.isIPLiteral = !ec;
  }
  t.origin = fmt::format("{}://{}:{}", s, t.host, t.port);
  return t;
}

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// One easy handle with its own multi handle, whose connection cache outlives each request; an
// idle slot is handed to the next request for the same origin first.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string origin;
  steady::time_point lastUsed;

  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {
    // A slot caches a single connection, so moving it to another origin replaces the old
    // connection instead of adding one.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Slot() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

struct ControlHTTPClient::Pool {
  std::mutex mu;
  std::deque<std::unique_ptr<Slot>> idle;
  std::condition_variable drained;
  std::vector<Ctx> active;
  bool closed = false;

  // Registers a request; nothing when the client is closed.
  std::optional<Ctx> begin(const Ctx& parent) {
    std::lock_guard lock(mu);
    // Testing closed and adding the context under one lock leaves shutdown no gap: a request is
    // either refused or in the list that gets cancelled.
    if (closed) return std::nullopt;
    // A child context lets shutdown cancel the request without cancelling the caller's own
    // context.
    active.push_back(Context::withCancel(parent));
    return active.back();
  }
  void end(const Ctx& ctx) {
    std::lock_guard lock(mu);
    std::erase(active, ctx);
    drained.notify_all();
  }

  std::unique_ptr<Slot> take(const std::string& origin) {
    std::lock_guard lock(mu);
    auto now = steady::now();
    std::erase_if(idle, [&](const auto& s) {
      return now - s->lastUsed > std::chrono::seconds(kIdleConnSeconds);
    });
    auto it =
        std::find_if(idle.begin(), idle.end(), [&](const auto& s) { return s->origin == origin; });
    // With no slot for this origin, the one idle longest is reused for its handles, though its
    // connection leads elsewhere. A new slot is made only when none is idle.
    if (it == idle.end() && !idle.empty()) it = idle.begin();
    if (it == idle.end()) return std::make_unique<Slot>();
    auto s = std::move(*it);
    idle.erase(it);
    return s;
  }

  void give(std::unique_ptr<Slot> s) {
    std::lock_guard lock(mu);
    s->lastUsed = steady::now();
    // Appending keeps the deque in order of last use, so trimming from the front drops the slot
    // idle longest.
    idle.push_back(std::move(s));
    while (idle.size() > kMaxIdleSlots) idle.pop_front();
  }
};

ControlHTTPClient::ControlHTTPClient() : pool_(std::make_unique<Pool>()) {
  // libcurl's global set-up must come before any handle, and handles are first made when a request
  // takes a slot.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

ControlHTTPClient::~ControlHTTPClient() = default;

void ControlHTTPClient::shutdown() {
  std::unique_lock lock(pool_->mu);
  pool_->closed = true;
  for (auto& c : pool_->active) c->cancel();
  // The wait releases the mutex so that end() can empty the list. After 10 s shutdown returns even
  // if requests are still running.
  pool_->drained.wait_for(lock, 10s, [&] { return pool_->active.empty(); });
}

Result<HttpResponse> ControlHTTPClient::Do(const Ctx& parent, const HttpRequest& req) {
  std::string verb = methodWord(req.method);
  auto urlError = [&](Error e) { return fail(wrapf(std::move(e), "{} {:?}", verb, req.url)); };
  auto registered = pool_->begin(parent);
  if (!registered) return urlError(Error("control client closed"));
  const Ctx& ctx = *registered;
  // Unregisters on every return path below; a context left in the list would make shutdown wait
  // its full 10 s.
  struct Done {
    Pool& pool;
    Ctx ctx;
    ~Done() { pool.end(ctx); }
  } done{*pool_, ctx};
  auto target = parseTarget(req.url);
  if (!target) return urlError(target.error());

  RequestState st;
  st.ctx = ctx;
  st.dialAddress = target->host.find(':') != std::string::npos
                       ? fmt::format("[{}]:{}", target->host, target->port)
                       : fmt::format("{}:{}", target->host, target->port);
  st.caFile = settings().extraCAFile;

  auto slot = pool_->take(target->origin);
  slot->origin = target->origin;
  CURL* h = slot->easy;
  // Clears the previous request's options, whose pointers lead to state that is gone, but keeps
  // the live connection.
  curl_easy_reset(h);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  for (const auto& [k, v] : req.headers) {
    headers = curl_slist_append(headers, fmt::format("{}: {}", canonicalHeaderKey(k), v).c_str());
  }
  if (!target->isIPLiteral) {
    resolve = curl_slist_append(
        resolve, fmt::format("{}:{}:{}", target->host, target->port, kPinnedAddress).c_str());
  }
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectPhaseTimeoutMs);
  curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, kExpect100Ms);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleConnSeconds);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, sslContext);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &st);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &st);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, sockOpt);
  curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(h, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
  if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The explicit size lets a body with zero bytes go out whole. libcurl does not copy the data,
    // so req must stay alive until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  curl_multi_add_handle(slot->multi, h);
  std::optional<CURLcode> result;
  std::optional<Error> stopped;
  while (!result) {
    int running = 0;
    curl_multi_perform(slot->multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(slot->multi, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == h) result = m->data.result;
    }
    // Tested before the context, so a finished transfer wins over a cancellation arriving at the
    // same moment.
    if (result) break;
    if (auto e = ctx->err()) {
      stopped = *e;
      break;
    }
    // Polling the context's descriptor beside libcurl's sockets lets a cancellation end the wait
    // early.
    curl_waitfd extra{ctx->fd(), CURL_WAIT_POLLIN, 0};
    int ms = ctx->pollTimeoutMs(steady::now() + 1s);
    curl_multi_poll(slot->multi, &extra, 1, ms, nullptr);
  }
  curl_multi_remove_handle(slot->multi, h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The handle may go back to the pool, so it must not keep pointers to the lists freed below.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);

  if (stopped) {
    // Dropping the slot closes the half-done connection, so the server sees the abort.
    return urlError(*stopped);
  }
  // Only a clean answer leaves its connection for reuse.
  if (*result == CURLE_OK) {
    pool_->give(std::move(slot));
  }
  if (*result != CURLE_OK) {
    // The recorded causes come first, because libcurl's own text would only tell of a failed
    // connect or write.
    if (st.dialErr) return urlError(*st.dialErr);
    if (st.tooLarge) return urlError(Error("response body too large"));
    std::string text = errbuf[0] != 0 ? errbuf : curl_easy_strerror(*result);
    return urlError(Error(text));
  }
  // Any HTTP status counts as success here, 404 and 500 included, so the caller has to look at it.
  return HttpResponse{status, std::move(st.body)};
}

ControlHTTPClient& controlHTTPClient() {
  // Never deleted, so calls made during process exit still find a live object.
  static ControlHTTPClient* c = [] {
    auto* client = new ControlHTTPClient();
    // Registered after the TLS library's own exit handler, so it runs before that one.
    std::atexit([] { controlHTTPClient().shutdown(); });
    return client;
  }();
  return *c;
}

}  // namespace zorv::vv
