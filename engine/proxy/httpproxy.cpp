/*
 * Parses one client request, rewrites its head for an upstream, opens CONNECT tunnels and finds
 * where an answer ends. ReadRequest stops behind the head and leaves the body in the caller's
 * ConnWithReader, so that reader must outlive the HttpRequest: writeBody later pulls the body from
 * it through the same parser. HttpAnswerEnd works on the way back, fed the answer's bytes through
 * take until ended() turns true. httpConnect writes a CONNECT, checks the reply and keeps the
 * bytes that arrived behind it; HTTPTargetDialer runs it over a connection from another Dialer.
 */
#include "engine/proxy/httpproxy.h"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <cctype>
#include <chrono>
#include <vector>

#include "engine/common/text.h"
#include "engine/log/logger.h"

namespace zorv::proxy {
namespace http = boost::beast::http;

// buffer_body decodes into a buffer supplied for each put, so a body of any length passes through
// without being collected.
struct HttpRequest::Parser {
  http::request_parser<http::buffer_body> p;
};

namespace {

constexpr auto kConnectResponseTimeout = std::chrono::seconds(30);
// Bounds the parser's head and also the unparsed bytes that take and readHTTPConnectResponse hold
// while they wait for more.
constexpr size_t kMaxResponseHead = 64 * 1024;

std::string base64(std::string_view in) {
  // Each started group of 3 bytes gives 4 characters: 5 bytes give 4 * (7 / 3) = 8.
  // EVP_EncodeBlock also writes a NUL behind them, which falls on the string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string basicAuth(const config::ProxyConfig& proxy) {
  return base64(proxy.UserName + ":" + proxy.Password);
}

// Splits a request target into the URL's parts, as a server reads them.
void parseTarget(HttpRequest& r) {
  std::string_view t = r.target;
  // A CONNECT target is a bare authority such as "host:443": it is kept with its port, and path
  // and query stay empty.
  if (r.method == "CONNECT" && !t.starts_with("/")) {
    r.urlHost = std::string(t);
    return;
  }
  auto schemeEnd = t.find("://");
  if (!t.starts_with("/") && schemeEnd != std::string_view::npos && schemeEnd > 0 &&
      std::ranges::all_of(t.substr(0, schemeEnd), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
      })) {
    r.urlScheme = std::string(t.substr(0, schemeEnd));
    t.remove_prefix(schemeEnd + 3);
    auto authEnd = t.find_first_of("/?");
    std::string_view authority = t.substr(0, authEnd);
    // With a '#' or a backslash before the '@', URL parsers disagree on which name is the host (the
    // filter could pass one and the upstream go to the other): left whole, it is no host at all.
    if (auto at = authority.rfind('@');
        at != std::string_view::npos && authority.find_first_of("#\\") == std::string_view::npos)
      authority.remove_prefix(at + 1);
    r.urlHost = std::string(authority);
    t = authEnd == std::string_view::npos ? std::string_view() : t.substr(authEnd);
  }
  auto q = t.find('?');
  r.urlPath = std::string(t.substr(0, q));
  // Set even when nothing follows the '?', so "/a?" stays distinct from "/a" and the '?' is
  // written back.
  if (q != std::string_view::npos) r.urlQuery = std::string(t.substr(q + 1));
}

}  // namespace

bool headerNameIs(std::string_view name, std::string_view want) {
  // Ranges of different length are unequal, so a prefix does not match. The unsigned char
  // parameters keep tolower defined for bytes above 127.
  return std::ranges::equal(name, want, [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

bool isConnectionHeader(std::string_view name) {
  return headerNameIs(name, "Connection") || headerNameIs(name, "Keep-Alive");
}

// The special members are defaulted here, where Parser is a complete type; unique_ptr could not
// delete it from the header.
HttpRequest::HttpRequest() = default;
HttpRequest::HttpRequest(HttpRequest&&) noexcept = default;
HttpRequest& HttpRequest::operator=(HttpRequest&&) noexcept = default;
HttpRequest::~HttpRequest() = default;

std::string HttpRequest::Host() const {
  if (!urlHost.empty()) return urlHost;
  // The first Host header wins when there are several; with neither a URL host nor a header the
  // answer is empty.
  for (const auto& [name, value] : headers) {
    if (headerNameIs(name, "Host")) return value;
  }
  return {};
}

std::string HttpRequest::URLString() const {
  std::string s;
  if (!urlScheme.empty()) s = urlScheme + "://";
  s += urlHost + urlPath;
  if (urlQuery) s += "?" + *urlQuery;
  return s;
}

// A request with neither a length nor chunked coding is done as soon as its head is, so this is
// false for it, as it is for a default-constructed request and once the body has been written.
bool HttpRequest::hasBody() const { return parser_ && !parser_->p.is_done(); }

asio::awaitable<Result<HttpRequest>> ReadRequest(ConnWithReader& r, size_t headLimit) {
  HttpRequest req;
  req.parser_ = std::make_unique<HttpRequest::Parser>();
  auto& p = req.parser_->p;
  p.header_limit(static_cast<std::uint32_t>(headLimit));
  // The body is streamed and never held whole, so its size needs no limit. With eager off, put
  // stops at the end of the head and the body's bytes stay in the reader.
  p.body_limit(boost::none);
  p.eager(false);
  for (;;) {
    // What is already buffered is parsed before the connection is read, since a whole request may
    // have arrived in one piece and no more would come.
    auto data = r.buffered();
    if (!data.empty()) {
      boost::system::error_code ec;
      size_t n = p.put(asio::buffer(data.data(), data.size()), ec);
      r.consume(n);
      if (p.is_header_done()) break;
      if (ec == http::error::header_limit) co_return fail(Error(ErrHeadTooLarge));
      if (ec && ec != http::error::need_more) co_return fail(Error(ec));
      if (n > 0) continue;
    }
    if (auto st = co_await r.fill(headLimit + 1); !st) {
      if (is(st.error(), ErrShortBuffer)) co_return fail(Error(ErrHeadTooLarge));
      // An end with unparsed bytes left is a request cut short; with none left the plain ErrEOF is
      // passed on, as when a client connects and closes without sending.
      if (is(st.error(), ErrEOF) && !r.buffered().empty()) co_return fail(Error("unexpected EOF"));
      co_return fail(st.error());
    }
  }
  const auto& m = p.get();
  req.method = std::string(m.method_string());
  req.target = std::string(m.target());
  for (const auto& f : m) req.headers.emplace_back(f.name_string(), f.value());
  req.chunked = p.chunked();
  parseTarget(req);
  req.reader_ = &r;
  co_return req;
}

asio::awaitable<Status> HttpRequest::writeBody(const WriteFunc& w) {
  if (!hasBody()) co_return Status{};
  auto& p = parser_->p;
  std::vector<char> buf(32 * 1024);
  while (!p.is_done()) {
    // Put moves `data` and shrinks `size` as it decodes, so both are set afresh each round; the
    // drop in `size` is what was decoded.
    auto& body = p.get().body();
    body.data = buf.data();
    body.size = buf.size();
    body.more = true;
    // Reads from the client happen just when the buffer is empty or the parser asks for more.
    // Reading while undecoded bytes remain could wait for a client that has already sent
    // everything.
    bool needMore = reader_->buffered().empty();
    if (!needMore) {
      auto data = reader_->buffered();
      boost::system::error_code ec;
      size_t n = p.put(asio::buffer(data.data(), data.size()), ec);
      reader_->consume(n);
      if (ec == http::error::need_more) {
        needMore = true;
      } else if (ec && ec != http::error::need_buffer) {
        co_return fail(Error(ec));
      }
    }
    size_t got = buf.size() - body.size;
    // An empty piece must not be framed: a chunk of size 0 would end the body early.
    if (got > 0) {
      std::string_view piece(buf.data(), got);
      std::string framed;
      if (chunked) {
        // Chunks are framed anew by what was decoded, not by the client's own boundaries: 700
        // bytes go out as "2bc", the bytes and a line end. Chunk extensions and trailers are not
        // carried over.
        framed = fmt::format("{:x}\r\n{}\r\n", got, piece);
        piece = framed;
      }
      auto wr = co_await w(std::span(piece.data(), piece.size()));
      if (!wr.status) co_return wr.status;
    }
    if (needMore && !p.is_done()) {
      if (auto st = co_await reader_->fill(); !st) {
        // The loop runs only while the body is incomplete, so an end here is always a cut body.
        if (is(st.error(), ErrEOF)) co_return fail(Error("unexpected EOF"));
        co_return fail(st.error());
      }
    }
  }
  if (chunked) {
    std::string_view end = "0\r\n\r\n";
    auto wr = co_await w(std::span(end.data(), end.size()));
    if (!wr.status) co_return wr.status;
  }
  co_return Status{};
}

namespace {

// Only where the body ends matters, never what it holds.
struct SkippedBody {
  struct value_type {};
  struct reader {
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }
    template <class Buffers>
    size_t put(const Buffers& b, boost::system::error_code& ec) {
      // Reports the bytes as taken, so the parser can count through a length or a chunk while
      // nothing is stored.
      ec = {};
      return asio::buffer_size(b);
    }
    void finish(boost::system::error_code& ec) { ec = {}; }
  };
};

}  // namespace

struct HttpAnswerEnd::Parser {
  http::response_parser<SkippedBody> p;
};

namespace {

// An answer's head with its connection headers replaced by "Connection: close". A header folded
// over several lines goes whole.
std::string closingHead(std::string_view head) {
  std::string out;
  out.reserve(head.size() + kConnectionClose.size());
  bool first = true;
  bool dropping = false;
  while (!head.empty()) {
    size_t eol = head.find('\n');
    std::string_view line = head.substr(0, eol == std::string_view::npos ? head.size() : eol + 1);
    head.remove_prefix(line.size());
    std::string_view text = line.substr(0, line.find_first_of("\r\n"));
    // The status line passes untouched, before any header test could look at it. The blank line
    // that ends the head is where the replacement header goes in, so it comes last.
    if (first) {
      first = false;
    } else if (text.empty()) {
      out += kConnectionClose;
    } else if (text.front() == ' ' || text.front() == '\t') {
      if (dropping) continue;
    } else {
      std::string_view name = text.substr(0, text.find(':'));
      dropping = isConnectionHeader(name) || headerNameIs(name, "Proxy-Connection");
      if (dropping) continue;
    }
    out += line;
  }
  return out;
}

// Whether a final answer lets the client send more on its connection. Clients differ: some take
// Proxy-Connection for Connection whatever the version, and in some a later header overrides an
// earlier one; so a keep-alive in any of them counts, and only Connection can say close.
bool letsClientKeep(const http::response_header<>& m) {
  bool close = false;
  for (const auto& f : m) {
    bool connection = f.name() == http::field::connection;
    if (!connection && f.name() != http::field::proxy_connection) continue;
    http::token_list tokens{f.value()};
    // Returns at once, whatever else was seen: "Connection: close" with "Proxy-Connection:
    // keep-alive" counts as keeping.
    if (tokens.exists("keep-alive")) return true;
    if (connection && tokens.exists("close")) close = true;
  }
  // With no keep-alive named, HTTP/1.1 stays open unless told to close, and HTTP/1.0 closes.
  return m.version() >= 11 && !close;
}

}  // namespace

HttpAnswerEnd::HttpAnswerEnd(std::string_view requestMethod) : head_(requestMethod == "HEAD") {}
HttpAnswerEnd::~HttpAnswerEnd() = default;

// Returns the part of `b` to pass to the client, with any head that was held back or edited. The
// view points into `b` or `out_`, so it must be used before the next call. It is empty once the
// answer has ended, and all of `b` once the end is known to be the connection's.
std::string_view HttpAnswerEnd::take(std::span<const char> b) {
  std::string_view in(b.data(), b.size());
  if (ended_) return {};
  if (untilClose_) return in;
  // Unparsed bytes wait in `pending_`, which is then fed whole; what stays unparsed is kept.
  std::string_view data = in;
  if (!pending_.empty()) {
    pending_.append(in);
    data = pending_;
  }
  // What is passed on: data[from, to), or `out_` once a head has been edited.
  const size_t from = headHeld_ ? 0 : data.size() - in.size();
  size_t to = from;
  bool edited = false;
  auto passOn = [&](size_t upTo) {
    // Offsets may fall inside what was already passed on in an earlier call; ignoring them keeps
    // `to` from moving back.
    if (upTo <= to) return;
    if (edited) out_.append(data.substr(to, upTo - to));
    to = upTo;
  };
  auto passEdited = [&](std::string_view replacement, size_t upTo) {
    // The first edit copies the untouched bytes before it into `out_`; from then on everything is
    // appended there, and `to` skips the original head.
    if (!edited) out_.assign(data.substr(from, to - from));
    edited = true;
    out_.append(replacement);
    to = upTo;
  };
  // Before `pending_` changes: `data` may be it.
  auto passed = [&]() -> std::string_view {
    if (edited) return out_;
    // Bytes still in the caller's buffer are returned without a copy. Those in `pending_` are
    // copied out, since finish replaces it before the view is used.
    if (data.data() == in.data()) return in.substr(from, to - from);
    out_.assign(data.substr(from, to - from));
    return out_;
  };
  // `rest` is taken by value because it is cut from `data`, which may be `pending_` itself.
  auto finish = [&](std::string rest, bool held) {
    auto r = passed();
    pending_ = std::move(rest);
    headHeld_ = held;
    return r;
  };
  // The end can no longer be told from framing: everything not yet passed, a held head included,
  // is released, and later calls return their input unchanged.
  auto giveUp = [&] {
    untilClose_ = true;
    parser_.reset();
    passOn(data.size());
    return finish({}, false);
  };
  size_t used = 0;
  for (;;) {
    if (!parser_) {
      parser_ = std::make_unique<Parser>();
      parser_->p.header_limit(kMaxResponseHead);
      parser_->p.body_limit(boost::none);
      // The head alone first, so that where it ends is known.
      parser_->p.eager(false);
      // An answer to HEAD may state a length but carries no body; without this the parser would
      // wait for one.
      if (head_) parser_->p.skip(true);
    }
    auto& p = parser_->p;
    bool inHead = !p.is_header_done();
    boost::system::error_code ec;
    size_t n =
        used < data.size() ? p.put(asio::buffer(data.data() + used, data.size() - used), ec) : 0;
    if (inHead && p.is_header_done()) {
      // What lies before this head goes first, so that `to` stands at its start. The put stopped
      // at the head's end, so data[used, used + n) is the head.
      passOn(used);
      const auto& m = p.get();
      if (m.result_int() / 100 != 1 && letsClientKeep(m)) {
        passEdited(closingHead(data.substr(used, n)), used + n);
      } else {
        passOn(used + n);
      }
      // With the head done, one put may now run through the body as far as the bytes reach.
      p.eager(true);
    }
    used += n;
    if (p.is_done()) {
      int status = p.get().result_int();
      parser_.reset();
      // A switch of protocols hands the connection over to whatever comes next.
      if (status == 101) return giveUp();
      // The next round makes a fresh parser at `used`, so a 100 and the final 200 that arrive
      // together are both handled in this call.
      if (status / 100 == 1) continue;
      ended_ = true;
      // Bytes behind the answer's end are neither passed on nor kept.
      passOn(used);
      return finish({}, false);
    }
    if (ec && ec != http::error::need_more) return giveUp();
    // Such a body runs until the connection closes. This must follow the is_done test, which has
    // already caught the answers without a body, such as 204, 304 and those to HEAD.
    if (p.is_header_done() && !p.chunked() && !p.content_length()) return giveUp();
    // n == 0 means the parser needs more than is here; going round again would spin.
    if (used == data.size() || n == 0) break;
  }
  if (data.size() - used > kMaxResponseHead) return giveUp();
  // A head is passed on only once it is whole; a chunk line at once.
  bool held = parser_ && !parser_->p.is_header_done();
  passOn(held ? used : data.size());
  // The rest is kept in both cases; `held` records whether the client has seen it yet.
  return finish(std::string(data.substr(used)), held);
}

std::string buildHTTPConnectRequest(const config::ProxyConfig& proxy, std::string_view target) {
  // The target is written as it stands into both lines, so it has to be a host:port with no space
  // or line break in it.
  std::string s = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", target, target);
  if (proxy.NeedAuth()) s += fmt::format("Proxy-Authorization: Basic {}\r\n", basicAuth(proxy));
  s += "Proxy-Connection: Keep-Alive\r\n\r\n";
  return s;
}

asio::awaitable<Status> writeHTTPConnect(Conn& c, const config::ProxyConfig& proxy,
                                         std::string_view target) {
  co_return co_await c.write_all(buildHTTPConnectRequest(proxy, target));
}

namespace {

// A status line with no reason phrase may also lack the space before it ("HTTP/1.1 200"), which
// the parser refuses; the space is put back. True once the first line is whole in `buf`.
bool mendBareStatus(std::string& buf) {
  size_t end = buf.find("\r\n");
  if (end == std::string::npos) return false;
  constexpr size_t kBare = std::string_view("HTTP/1.1 200").size();
  auto digit = [&](size_t i) { return buf[i] >= '0' && buf[i] <= '9'; };
  // For "HTTP/1.1 200" the line end is at 12, index 8 is the space and 9 to 11 are the digits. The
  // length is tested first, which keeps the indexes in range.
  if (end == kBare && buf.starts_with("HTTP/") && buf[8] == ' ' && digit(9) && digit(10) &&
      digit(11))
    buf.insert(kBare, 1, ' ');
  // True also when nothing was mended: the first line is whole and need not be looked at again.
  return true;
}

}  // namespace

asio::awaitable<Result<std::string>> readHTTPConnectResponse(Conn& c) {
  // One deadline covers the whole answer, not each read. Clear lifts it on every way out, or it
  // would stay on the connection and cut off the tunnel later.
  c.set_read_deadline(std::chrono::steady_clock::now() + kConnectResponseTimeout);
  struct Clear {
    Conn& c;
    ~Clear() { c.set_read_deadline(std::nullopt); }
  } clear{c};

  http::response_parser<http::empty_body> p;
  p.header_limit(kMaxResponseHead);
  // A successful CONNECT has no body; what follows the head belongs to the tunnel.
  p.skip(true);
  p.eager(false);
  std::string buf;
  // Bytes before `pos` are parsed; `buf` is not trimmed, so what follows `pos` at the end is the
  // tunnel's first data.
  size_t pos = 0;
  bool statusMended = false;
  for (;;) {
    // Comes before the put, which would otherwise refuse the bare line.
    if (!statusMended) statusMended = mendBareStatus(buf);
    if (pos < buf.size()) {
      boost::system::error_code ec;
      size_t n = p.put(asio::buffer(buf.data() + pos, buf.size() - pos), ec);
      pos += n;
      if (p.is_header_done()) break;
      if (ec && ec != http::error::need_more) co_return fail(Error(ec));
      if (n > 0) continue;
    }
    if (buf.size() - pos > kMaxResponseHead) co_return fail(Error("response head too large"));
    size_t old = buf.size();
    buf.resize(old + ConnWithReader::kBufferSize);
    auto n = co_await c.read_some(std::span(buf).subspan(old));
    // Cut back to what arrived, or to the old size on failure, so the filler is never parsed as an
    // answer.
    buf.resize(old + (n ? *n : 0));
    if (!n) {
      if (is(n.error(), ErrEOF) && buf.size() > pos) co_return fail(Error("unexpected EOF"));
      co_return fail(n.error());
    }
  }
  const auto& res = p.get();
  // Just 200 opens the tunnel; other 2xx answers are refused as well.
  if (res.result_int() != 200) {
    // The reason is the upstream's free text, and the error ends up in a log line per client:
    // cut short, and escaped so that it can neither break nor reorder that line.
    constexpr size_t kMaxReason = 64;
    std::string_view reason = res.reason();
    std::string shown = escapeText(reason.substr(0, kMaxReason));
    // A reason of 100 bytes shows its first 64, then "... (100 bytes)".
    if (reason.size() > kMaxReason) shown += fmt::format("... ({} bytes)", reason.size());
    co_return fail(errorf("proxy returned {} {}", res.result_int(), shown));
  }
  co_return buf.substr(pos);
}

asio::awaitable<Result<std::unique_ptr<Conn>>> httpConnect(std::unique_ptr<Conn> c,
                                                           const config::ProxyConfig& proxy,
                                                           std::string_view target) {
  if (auto st = co_await writeHTTPConnect(*c, proxy, target); !st) {
    c->close();
    co_return fail(wrap(st.error(), "write CONNECT"));
  }
  auto rest = co_await readHTTPConnectResponse(*c);
  if (!rest) {
    c->close();
    co_return fail(wrap(rest.error(), "read CONNECT response"));
  }
  // With nothing behind the head the connection is returned as it is; otherwise a wrapper holds
  // those bytes, which would be lost to the tunnel if dropped.
  if (rest->empty()) co_return std::move(c);
  co_return std::make_unique<ConnWithReader>(std::move(c), std::move(*rest));
}

std::string proxyForwardHead(const HttpRequest& req, const config::ProxyConfig& proxy) {
  std::string target = req.target;
  if ((target.empty() || target.starts_with("/")) && !req.urlScheme.empty() && !req.urlHost.empty())
    target = req.URLString();
  std::string head = fmt::format("{} {} HTTP/1.1\r\n", req.method, target);
  // Written once from Host(), so a host in the URL wins over a differing Host header, and the loop
  // below leaves the client's own out.
  if (auto host = req.Host(); !host.empty()) head += fmt::format("Host: {}\r\n", host);
  if (proxy.NeedAuth()) head += fmt::format("Proxy-Authorization: Basic {}\r\n", basicAuth(proxy));
  for (const auto& [name, value] : req.headers) {
    if (headerNameIs(name, "Host") || headerNameIs(name, "Proxy-Authorization") ||
        headerNameIs(name, "Proxy-Connection") || isConnectionHeader(name))
      continue;
    // Content-Length and Transfer-Encoding pass through here, and writeBody frames the body to
    // match them.
    head += fmt::format("{}: {}\r\n", name, value);
  }
  head += kConnectionClose;
  head += "\r\n";
  return head;
}

asio::awaitable<Status> writeProxyForwardRequest(const HttpRequest::WriteFunc& w, HttpRequest& req,
                                                 const config::ProxyConfig& proxy) {
  std::string head = proxyForwardHead(req, proxy);
  auto wr = co_await w(std::span(head.data(), head.size()));
  // The body is not started when the head failed to go out.
  if (!wr.status) co_return wr.status;
  co_return co_await req.writeBody(w);
}

std::unique_ptr<HTTPTargetDialer> NewHTTPTargetDialer(std::unique_ptr<Dialer> vless,
                                                      ProxyConfigPtr proxy) {
  return std::make_unique<HTTPTargetDialer>(std::move(vless), std::move(proxy));
}

std::string HTTPTargetDialer::String() const {
  return fmt::format("http({}) -> {}", proxy_->String(), vless_->String());
}

asio::awaitable<Result<std::unique_ptr<Conn>>> HTTPTargetDialer::DialProxy() {
  auto c = co_await vless_->Dial("tcp", proxy_->Addr);
  if (!c) co_return fail(wrapf(c.error(), "dial HTTP proxy {}", proxy_->Addr));
  co_return std::move(*c);
}

asio::awaitable<Result<std::unique_ptr<Conn>>> HTTPTargetDialer::Dial(std::string_view network,
                                                                      std::string_view address) {
  // Lower case first, so that "UDP" or "udp4" is refused too, before anything is dialled.
  std::string n(network);
  std::ranges::transform(n, n.begin(), [](unsigned char c) { return std::tolower(c); });
  if (n.starts_with("udp")) co_return fail(Error("http proxy does not support udp"));
  auto c = co_await DialProxy();
  if (!c) co_return fail(c.error());
  auto tunnel = co_await httpConnect(std::move(*c), *proxy_, address);
  // No close is needed here: httpConnect has already closed the connection when it fails.
  if (!tunnel) co_return fail(tunnel.error());
  log::Debugf("[httpproxy] CONNECT {} via {}", address, proxy_->Addr);
  co_return std::move(*tunnel);
}

}  // namespace zorv::proxy
