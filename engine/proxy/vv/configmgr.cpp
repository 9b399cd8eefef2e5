/*
 * Fetches the node list and the app and domain whitelists from the remote service, decrypts them
 * and holds the results for the rest of the engine. Bodies pass through one path: base64, then
 * AES-256-GCM under a key derived from the API key, then JSON with checks on type and result code.
 * Node configurations are also tried against the core before they replace the held set, so a
 * failed refresh leaves the previous nodes in use. One mutex in the manager guards the held state
 * and is not kept locked during network calls. The periodic loop refreshes nodes only; the
 * whitelists are fetched when asked for, with the held version sent along.
 */
#include "engine/proxy/vv/configmgr.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>
#include <variant>

#include "engine/common/settings.h"
#include "engine/common/text.h"
#include "engine/log/logger.h"
#include "engine/proxy/vv/configbuilder.h"
#include "engine/proxy/vv/controlhttp.h"
#include "engine/proxy/vv/jsonutil.h"
#include "engine/proxy/vv/region.h"
#include "engine/proxy/vv/text.h"

namespace zorv::vv {
namespace {

using json = nlohmann::ordered_json;

// A sealed body is laid out as nonce, ciphertext, tag, with these lengths at its two ends.
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
constexpr std::string_view kNodeListPath = "/api/proxy/list-v2-node";
constexpr std::string_view kAppNamePath = "/api/proxy/get-appname-whitelist";
constexpr std::string_view kDomainPath = "/api/proxy/get-app-domain-whitelist";
// The wire spelling of the header is canonical ("Apikey"); the client canonicalises names.
constexpr std::string_view kAPIKeyHeader = "APIkey";

// Answers -1 for a character outside the URL-safe alphabet, which includes "+", "/" and "=".
int base64URLValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// URL-safe base64; `padded` demands "=" padding to a multiple of four, otherwise none is allowed.
Result<std::string> decodeBase64URL(std::string_view in, bool padded) {
  auto illegal = [](size_t at) { return fail(errorf("illegal base64 data at input byte {}", at)); };
  size_t dataLen = in.size();
  if (padded) {
    // Names the start of the incomplete last group: 10 characters report byte 8.
    if (in.size() % 4 != 0) return illegal(in.size() - in.size() % 4);
    while (dataLen > 0 && in.size() - dataLen < 2 && in[dataLen - 1] == '=') --dataLen;
  } else if (in.size() % 4 == 1) {
    // One character beyond full groups carries 6 bits, too few for a byte, so no valid text has
    // this length.
    return illegal(in.size() - 1);
  }
  std::string out;
  // Only the low `bits` bits still count; older ones are shifted out at the top of the unsigned
  // value without harm.
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < dataLen; ++i) {
    int v = base64URLValue(in[i]);
    if (v < 0) return illegal(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // For "QUI=", Q=16 and U=20 give 12 bits, whose upper 8 are 65, "A". I=8 raises the remaining
    // 4 bits to 10, whose upper 8 are 66, "B". The 2 bits left over are zero, so the text is
    // accepted; "QUJ=" would leave 01 and be refused.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (padded && dataLen % 4 == 1) return illegal(dataLen);
  // Leftover bits must be zero, as a strict decoder demands.
  if ((acc & ((1u << bits) - 1)) != 0) return illegal(dataLen > 0 ? dataLen - 1 : 0);
  return out;
}

// Needs at least 28 bytes, which DecodeBody checks beforehand; a shorter input would make the
// ciphertext length negative. Of 40 bytes, 0 to 11 are the nonce, 12 to 23 the ciphertext and 24
// to 39 the tag.
Result<std::string> openAES256GCM(const std::array<uint8_t, 32>& key, std::string_view sealed) {
  auto nonce = reinterpret_cast<const unsigned char*>(sealed.data());
  auto ct = reinterpret_cast<const unsigned char*>(sealed.data() + kNonceLen);
  int ctLen = static_cast<int>(sealed.size() - kNonceLen - kTagLen);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(),
                                                                    EVP_CIPHER_CTX_free);
  std::string out(static_cast<size_t>(ctLen), '\0');
  int n = 0, fin = 0;
  // Copied because OpenSSL's control call takes a pointer to writable memory, while the input is
  // read-only.
  std::array<unsigned char, kTagLen> tag;
  std::copy_n(ct + ctLen, kTagLen, tag.begin());
  // The order matters: the nonce length is set before the nonce is given, and the expected tag
  // before the final call, which is the one that compares it. The chain stops at the first step
  // that fails, a context that could not be allocated included.
  bool ok =
      c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
      EVP_DecryptInit_ex(c.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
      EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char*>(out.data()), &n, ct, ctLen) ==
          1 &&
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &fin) == 1;
  // The update step has already written plaintext into `out`, but it is unproven until the tag
  // matches, so none of it is returned on failure.
  if (!ok) return fail(Error("message authentication failed"));
  out.resize(static_cast<size_t>(n + fin));
  return out;
}

// Form encoding, byte by byte: "a b&c" becomes "a+b%26c", and a two-byte UTF-8 letter becomes two
// escapes. The loop variable is unsigned because isalnum is undefined for negative values.
std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Query values in key order, as the service expects them.
std::string encodeQuery(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out.push_back('&');
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

// The path is appended to the origin as it stands, so its leading slash has to be there.
Result<std::string> serviceURL(std::string_view path,
                               const std::map<std::string, std::string>& query) {
  const auto& origin = settings().remoteConfigOrigin;
  if (origin.empty()) return fail(Error("remote configuration origin is not set"));
  std::string url = origin + std::string(path);
  if (!query.empty()) url += "?" + encodeQuery(query);
  return url;
}

HttpRequest serviceRequest(std::string method, std::string url) {
  HttpRequest req = HttpRequest::make(std::move(method), std::move(url));
  req.headers.emplace_back(kAPIKeyHeader, settings().remoteAPIKey);
  return req;
}

// The common road of both whitelists. `label` only names the request in the status error; a
// transport or decoding error is passed on unchanged.
Result<std::string> getEncrypted(const Ctx& ctx, std::string_view path,
                                 const std::map<std::string, std::string>& query,
                                 std::string_view label) {
  auto url = serviceURL(path, query);
  if (!url) return fail(url.error());
  auto resp = controlHTTPClient().Do(ctx, serviceRequest("GET", *url));
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return fail(errorf("{} status {}", label, resp->status));
  return DecodeBody(resp->body, settings().remoteAPIKey);
}

bool blankJSON(const json& v) { return v.is_null(); }

// This answer is plain JSON, unlike those of the configuration service, and the request carries no
// API key header.
Result<std::string> exitCountry(const Ctx& ctx) {
  auto resp = controlHTTPClient().Do(ctx, HttpRequest::Get(settings().exitCountryEndpoint));
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return fail(errorf("ip lookup status {}", resp->status));
  auto doc = parseJSON(resp->body);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail(Error("json: answer is not an object"));
  auto code = jsonString(*doc, "country_code");
  if (!code) return fail(code.error());
  std::string c = toLower(trimSpace(*code));
  if (c.empty()) return fail(Error("empty country_code from ip lookup"));
  // The code goes into the node query, the log and the cache, so only two letters pass: " US " has
  // become "us" by now, while "usa" is refused with the raw text clipped.
  if (c.size() != 2 || !std::ranges::all_of(c, [](char ch) { return ch >= 'a' && ch <= 'z'; }))
    return fail(errorf("country_code {} from ip lookup is no country code", clipText(*code)));
  return c;
}

// One entry of the node list as received; status and configuration are judged later, in
// LoadConfig.
struct V2NodeRow {
  int64_t id = 0;
  std::string country;
  std::string config;
  std::string status;
};

// A field that cannot be read fails the row, and LoadConfig then gives up the whole refresh.
Result<V2NodeRow> nodeRow(const json& v) {
  if (!v.is_object()) return fail(Error("json: node row is not an object"));
  V2NodeRow r;
  auto id = jsonInt(v, "id");
  if (!id) return fail(id.error());
  r.id = *id;
  // Pairs each key with the member it fills, so the three texts share one read and one error path.
  for (auto [key, field] : {std::pair{"country", &r.country}, std::pair{"config", &r.config},
                            std::pair{"status", &r.status}}) {
    auto s = jsonString(v, key);
    if (!s) return fail(s.error());
    *field = std::move(*s);
  }
  return r;
}

// A connection through a SOCKS5 upstream chains the node, adding an outbound of its own: a node
// is held only when the core takes it both alone and chained, so no connection fails on it.
Status checkNode(std::string_view node) {
  if (auto alone = LoadChainedConfig(node, std::nullopt); !alone) return fail(alone.error());
  // A sample upstream that only has to be well formed: it makes the builder add the "target"
  // outbound, without a "users" entry as it has no credentials.
  static const ChainUpstream kSocks5{"127.0.0.1:1080", "", "", "socks5"};
  if (auto chained = LoadChainedConfig(node, kSocks5); !chained) {
    return fail(wrap(chained.error(), "chained to a socks5 upstream"));
  }
  return {};
}

// Guards the pointer alone; the manager has a mutex of its own. The object is not deleted, so a
// reference handed out stays valid until the process ends.
std::mutex gMgrMu;
ConfigMgr* gMgr = nullptr;

}  // namespace

// The seed is the trimmed key reversed, followed by the key itself: "abc" gives "cbaabc". Its
// SHA-256 digest is exactly the 32 bytes AES-256 takes. A blank key gives no result instead of a
// key made from nothing.
std::optional<std::array<uint8_t, 32>> AESKeyFromAPIKey(std::string_view key) {
  std::string k = trimSpace(key);
  if (k.empty()) return std::nullopt;
  std::string seed(k.rbegin(), k.rend());
  seed += k;
  std::array<uint8_t, 32> out;
  SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), out.data());
  // Wipes the seed, from which the API key could be read directly; unlike a plain memset, this
  // call is not optimised away.
  OPENSSL_cleanse(seed.data(), seed.size());
  return out;
}

// Accepts the base64 text bare or wrapped in a JSON string, with or without padding, and answers
// the decrypted text. Each stage adds its own prefix to the error, so the log shows how far a body
// got.
Result<std::string> DecodeBody(std::string_view body, std::string_view apiKey) {
  std::string text = trimSpace(body);
  if (text.empty()) return fail(Error("empty body"));
  // A lone quote is too short to be a JSON string. An empty one, two quotes, is kept as it is and
  // then fails in the base64 step, since a quote is outside the alphabet.
  if (text.size() > 1 && text.front() == '"') {
    try {
      auto v = json::parse(text);
      if (v.is_string() && !v.get<std::string>().empty()) text = v.get<std::string>();
    } catch (const json::exception&) {
      // Not a JSON string after all: the text itself is the base64.
    }
  }
  auto key = AESKeyFromAPIKey(apiKey);
  if (!key) return fail(Error("aes key from apikey: empty apikey after trim"));
  // Padding is demanded first and forbidden on the second try: "QUI" fails the first and passes
  // the second. When both fail, the error of the second is reported.
  auto raw = decodeBase64URL(text, true);
  if (!raw) raw = decodeBase64URL(text, false);
  if (!raw) return fail(wrap(raw.error(), "base64"));
  // Exactly 28 bytes pass and stand for an empty plaintext.
  if (raw->size() < kNonceLen + kTagLen) return fail(Error("ciphertext too short"));
  auto plain = openAES256GCM(*key, *raw);
  // Done before the result is looked at, so the key is wiped on failure as well.
  OPENSSL_cleanse(key->data(), key->size());
  if (!plain) return fail(wrap(plain.error(), "aes-gcm"));
  return plain;
}

// Reduces a path or name to the form used as key in the app map: " C:/Tools/App.EXE " becomes
// "app.exe". A path ending in a slash gives an empty text, which the lookups treat as not found.
std::string exeBase(std::string_view name) {
  std::string s = toLower(trimSpace(name));
  std::replace(s.begin(), s.end(), '/', '\\');
  auto slash = s.rfind('\\');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

// Unwraps the envelope both whitelists come in; the form of the whitelist itself is left to the
// two parsers below.
Result<whitelistAPI> parseWhitelistAPI(std::string_view plaintext) {
  auto doc = parseJSON(plaintext);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail(Error("json: answer is not an object"));
  auto code = jsonInt(*doc, "code");
  if (!code) return fail(code.error());
  auto message = jsonString(*doc, "message");
  if (!message) return fail(message.error());
  whitelistAPI out;
  // Absent or null data is no error here: the whitelist and version keep their initial values, and
  // the caller decides what that means.
  if (auto data = doc->find("data"); data != doc->end() && !data->is_null()) {
    if (!data->is_object()) return fail(Error("json: field \"data\" is not an object"));
    if (auto wl = data->find("whitelist"); wl != data->end()) out.whitelist = *wl;
    auto version = jsonInt(*data, "version");
    if (!version) return fail(version.error());
    out.version = *version;
  }
  // The service's text goes into log lines: quoted, so a line break in it forges none.
  if (*code != 0) return fail(errorf("api code={} message={}", *code, clipText(*message)));
  out.message = std::move(*message);
  return out;
}

namespace {

// The forms both whitelists share: an array of texts, or a text holding a JSON array of texts.
// Any other text comes back trimmed and non-empty for the caller's own line format.
Result<std::variant<std::vector<std::string>, std::string>> whitelistForms(const json& v) {
  if (v.is_array()) {
    if (auto arr = jsonStringArray(v)) return *arr;
    return fail(Error("json: cannot read an array as text"));
  }
  if (!v.is_string()) return fail(Error("json: whitelist is neither text nor an array of texts"));
  std::string content = trimSpace(v.get<std::string>());
  if (content.empty()) return fail(Error("empty data"));
  // A leading bracket commits the text to JSON: if it does not parse, that is an error and it is
  // not tried again as lines.
  if (content.front() == '[') {
    auto inner = parseJSON(content);
    if (!inner) return fail(inner.error());
    auto arr = jsonStringArray(*inner);
    if (!arr) return fail(arr.error());
    return *arr;
  }
  return content;
}

}  // namespace

// Null gives an empty list here, while the app name parser below refuses it.
Result<std::vector<std::string>> parseDomainWhitelistData(const json& v) {
  if (v.is_null()) return std::vector<std::string>{};
  auto form = whitelistForms(v);
  if (!form) return fail(form.error());
  // A list that came as an array is returned as received; blank and "#" entries are dropped only
  // from the line format below.
  if (auto* list = std::get_if<std::vector<std::string>>(&*form)) return std::move(*list);
  const std::string& content = std::get<std::string>(*form);
  std::vector<std::string> out;
  size_t start = 0;
  // The bound is inclusive because a text ending in a newline still has an empty last line; after
  // it `start` is one past the size and the loop ends. "a.com", "#x", a blank line and "b.com"
  // give two entries.
  while (start <= content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string line = trimSpace(std::string_view(content).substr(start, end - start));
    if (!line.empty() && line.front() != '#') out.push_back(std::move(line));
    start = end + 1;
  }
  return out;
}

// Newlines and commas both separate entries. The tokens come back untrimmed and may be empty or
// comments, which appNamesFromTokens drops.
Result<std::vector<std::string>> parseAppNameWhitelistData(const json& v) {
  if (v.is_null()) return fail(Error("empty data"));
  auto form = whitelistForms(v);
  if (!form) return fail(form.error());
  if (auto* list = std::get_if<std::vector<std::string>>(&*form)) return std::move(*list);
  const std::string& content = std::get<std::string>(*form);
  std::string flat;
  for (size_t i = 0; i < content.size(); ++i) {
    // Skips the carriage return of a CRLF pair, so the pair turns into a single comma; one
    // standing alone is kept.
    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
    flat.push_back(content[i] == '\n' ? ',' : content[i]);
  }
  std::vector<std::string> tokens;
  size_t start = 0;
  while (start <= flat.size()) {
    size_t end = flat.find(',', start);
    if (end == std::string::npos) end = flat.size();
    tokens.push_back(flat.substr(start, end - start));
    start = end + 1;
  }
  return tokens;
}

// Reads tokens of the form name:kind or name:kind:flag. " Chat.EXE:App:Sign" is stored under
// "chat.exe" with kind "app" and signing required. Tokens without a colon, without a name or of
// another kind are passed over without an error.
AppNameMap appNamesFromTokens(const std::vector<std::string>& tokens) {
  AppNameMap out;
  for (const auto& raw : tokens) {
    std::string tok = trimSpace(raw);
    if (tok.empty() || tok.front() == '#') continue;
    auto colon = tok.find(':');
    if (colon == std::string::npos) continue;
    std::string name = exeBase(tok.substr(0, colon));
    std::string rest = tok.substr(colon + 1);
    auto second = rest.find(':');
    // Without a second colon `second` is npos, and substr then takes the whole rest as the kind.
    std::string kind = toLower(trimSpace(rest.substr(0, second)));
    std::string flag = second == std::string::npos ? "" : rest.substr(second + 1);
    if (name.empty() || (kind != "app" && kind != "browser")) continue;
    // For a name listed twice the later token wins.
    out[name] = appNameEntry{kind, toLower(trimSpace(flag)) == "sign"};
  }
  return out;
}

// Only the presence of "outbounds" is checked; a value that is not a usable list is caught later,
// when checkNode builds the document.
Result<json> outboundsFromConfigStr(std::string_view config) {
  auto doc = parseJSON(config);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail(Error("json: config is not an object"));
  auto it = doc->find("outbounds");
  if (it == doc->end()) return fail(Error("empty outbounds"));
  return *it;
}

// Keeps nothing of the row's configuration but its outbounds, so other sections sent by the
// service never reach the core.
Result<std::string> marshalFullConfig(const json& outbounds) {
  json full = json::object();
  full["log"] = json{{"loglevel", "none"}};
  full["outbounds"] = outbounds;
  try {
    return full.dump();
  } catch (const json::exception&) {
    return fail(Error("json: invalid UTF-8 in outbounds"));
  }
}

// Builds the new node list completely before touching the held one, so each early return leaves
// the nodes in use as they were. Requests and core checks run without the lock; GetConfig need not
// wait for them.
void ConfigMgr::LoadConfig(const Ctx& ctx) {
  std::string country;
  if (auto code = exitCountry(ctx)) {
    country = *code;
    std::lock_guard lock(mu_);
    // Remembered for rounds in which the lookup fails. Until one lookup has succeeded there is
    // nothing to fall back on and the round is skipped.
    lastCountry_ = country;
  } else {
    log::Errorf("[zorv] ip lookup: {}", code.error());
    {
      std::lock_guard lock(mu_);
      country = lastCountry_;
    }
    if (country.empty()) {
      log::Errorf("[zorv] no cached exit country, skip this round");
      return;
    }
    log::Warnf("[zorv] reuse last exit country {}", country);
  }

  auto url = serviceURL(kNodeListPath, {{"country", country}, {"source", "zorvapp"}});
  if (!url) {
    log::Errorf("[zorv] list-vv-node url: {}", url.error());
    return;
  }
  auto resp = controlHTTPClient().Do(ctx, serviceRequest("POST", *url));
  if (!resp) {
    log::Errorf("[zorv] list-vv-node fetch: {}", resp.error());
    return;
  }
  if (resp->status != 200) {
    log::Errorf("[zorv] list-vv-node status {}", resp->status);
    return;
  }
  auto plain = DecodeBody(resp->body, settings().remoteAPIKey);
  if (!plain) {
    log::Errorf("[zorv] list-vv-node decrypt: {}", plain.error());
    return;
  }
  auto doc = parseJSON(*plain);
  if (doc && !doc->is_object()) doc = fail(Error("json: answer is not an object"));
  // Each value is read only if the one before it was, otherwise it takes over that error;
  // `message` therefore ends up with the first failure of the chain.
  Result<int64_t> code = doc ? jsonInt(*doc, "code") : fail(doc.error());
  Result<std::string> message = code ? jsonString(*doc, "message") : fail(code.error());
  std::vector<V2NodeRow> rows;
  std::optional<Error> rowsErr;
  if (message) {
    if (auto data = doc->find("data"); data != doc->end() && !data->is_null()) {
      if (!data->is_array()) {
        rowsErr = Error("json: field \"data\" is not an array");
      } else {
        for (const auto& v : *data) {
          auto r = nodeRow(v);
          if (!r) {
            rowsErr = r.error();
            // One unreadable row discards the whole answer instead of using part of it.
            break;
          }
          rows.push_back(std::move(*r));
        }
      }
    }
  }
  if (!message || rowsErr) {
    log::Errorf("[zorv] list-vv-node json: {}", message ? *rowsErr : message.error());
    return;
  }
  if (*code != 0) {
    log::Errorf("[zorv] list-vv-node api code={} message={}", *code, clipText(*message));
    return;
  }
  if (rows.empty()) {
    log::Errorf("[zorv] empty data from list-vv-node");
    return;
  }
  std::vector<std::pair<int64_t, std::string>> cfg;
  for (const auto& r : rows) {
    std::string status = toLower(trimSpace(r.status));
    // An empty status counts as active. Rows with another status or a blank configuration are
    // passed over silently.
    if ((!status.empty() && status != "active") || trimSpace(r.config).empty()) continue;
    auto outbounds = outboundsFromConfigStr(r.config);
    if (!outbounds) {
      log::Errorf("[zorv] parse config row id={}: {}", r.id, outbounds.error());
      return;
    }
    auto full = marshalFullConfig(*outbounds);
    if (!full) {
      log::Errorf("[zorv] marshal full config: {}", full.error());
      return;
    }
    cfg.emplace_back(r.id, std::move(*full));
  }
  // A node the core refuses would fail every connection it is picked for: it is left out here,
  // once per refresh, so that the nodes the core accepts carry every connection.
  std::vector<std::string> accepted;
  std::set<std::string> refused;
  // Compared by the full configuration text, not by id: a node that stays refused is logged once,
  // and one whose configuration changed under the same id is logged again.
  std::set<std::string> refusedBefore;
  {
    std::lock_guard lock(mu_);
    refusedBefore = refused_;
  }
  for (auto& [id, node] : cfg) {
    auto checked = checkNode(node);
    if (checked) {
      accepted.push_back(std::move(node));
      continue;
    }
    // Error texts name settings and tags, never a credential of the node.
    if (!refusedBefore.contains(node))
      log::Warnf("[zorv] node id={} refused: {}", id, checked.error());
    refused.insert(std::move(node));
  }
  {
    std::lock_guard lock(mu_);
    // Replaced, not merged, so the set holds only nodes of the latest answer. It is stored before
    // the check for an empty result, so a round without usable nodes does not repeat its warnings
    // next time.
    refused_ = std::move(refused);
  }
  // A refresh that brings no usable node keeps the nodes that worked until now.
  if (accepted.empty()) {
    log::Errorf("[zorv] no active config rows with valid config");
    return;
  }
  log::Infof("[zorv] load config country={} nodes={}", country, accepted.size());
  std::lock_guard lock(mu_);
  cfg_ = std::move(accepted);
}

// Blocks its thread until the context ends. The first refresh comes at once, and `coreInUse` is
// asked again at each tick, so the service is left alone while nothing needs the core.
void ConfigMgr::Run(const Ctx& ctx, const std::function<bool()>& coreInUse) {
  auto refresh = [&] {
    if (coreInUse()) {
      LoadConfig(ctx);
    } else {
      log::Debugf("[zorv] skip load config, no vv tunnel proxy enabled");
    }
  };
  refresh();
  auto next = std::chrono::steady_clock::now() + interval_;
  while (!ctx->waitUntil(next)) {
    refresh();
    // Like a ticker: one tick missed during a slow refresh fires at once, the rest are dropped.
    auto now = std::chrono::steady_clock::now();
    // With an interval of 60 s, a tick at 60 and a refresh that ends at 250, `next` moves to 120
    // and then on to 240. That tick fires at once, and the one after it is due at 300, back on the
    // original grid.
    next += interval_;
    while (next + interval_ <= now) next += interval_;
  }
}

// Answers one held node, picked uniformly at random, or an empty text while none is held. The lock
// covers the generator as well, since each pick changes its state.
std::string ConfigMgr::GetConfig() {
  std::lock_guard lock(mu_);
  if (cfg_.empty()) return {};
  std::uniform_int_distribution<size_t> pick(0, cfg_.size() - 1);
  return cfg_[pick(rng_)];
}

size_t ConfigMgr::nodeCountForTest() {
  std::lock_guard lock(mu_);
  return cfg_.size();
}

void ConfigMgr::seedForTest(uint64_t seed) {
  std::lock_guard lock(mu_);
  rng_.seed(seed);
}

// Stores only the version, not the entries. The caller has to keep its list, because a later
// answer of "unchanged" comes back as ErrWhitelistUnchanged without one.
Result<std::vector<std::string>> ConfigMgr::FetchAppDomainWhitelist(const Ctx& ctx) {
  int64_t held;
  {
    std::lock_guard lock(mu_);
    held = appWhitelistVer_;
  }
  std::map<std::string, std::string> query;
  if (held > 0) query["version"] = std::to_string(held);
  auto plain = getEncrypted(ctx, kDomainPath, query, "app domain whitelist");
  if (!plain) return fail(plain.error());
  auto api = parseWhitelistAPI(*plain);
  if (!api) return fail(api.error());
  if (blankJSON(api->whitelist)) {
    // A null whitelist means "unchanged" only if a version was held and the service names that
    // same one; otherwise it is an error.
    if (held > 0 && held == api->version) return fail(Error(ErrWhitelistUnchanged));
    return fail(Error("empty app domain whitelist"));
  }
  auto entries = parseDomainWhitelistData(api->whitelist);
  if (!entries) return fail(wrap(entries.error(), "parse app domain whitelist data"));
  // The version advances only after the entries were read. Otherwise a list that failed to parse
  // would be reported as unchanged next time and never arrive.
  std::lock_guard lock(mu_);
  appWhitelistVer_ = api->version;
  return entries;
}

// Unlike the domain list, the names are held here, so an unchanged answer returns the stored map
// instead of an error.
Result<AppNameMap> ConfigMgr::FetchAppNameWhitelist(const Ctx& ctx) {
  int64_t held;
  {
    std::lock_guard lock(mu_);
    held = appNameVer_;
  }
  std::map<std::string, std::string> query{{"appname", "zorvnet"}};
  if (held > 0) query["version"] = std::to_string(held);
  auto plain = getEncrypted(ctx, kAppNamePath, query, "app name whitelist");
  if (!plain) return fail(plain.error());
  auto api = parseWhitelistAPI(*plain);
  if (!api) return fail(api.error());
  if (blankJSON(api->whitelist)) {
    if (held > 0 && held == api->version) {
      std::lock_guard lock(mu_);
      if (!appNames_ || appNames_->empty()) {
        return fail(Error("app name whitelist unchanged but empty"));
      }
      return *appNames_;
    }
    return fail(Error("empty app name whitelist"));
  }
  auto tokens = parseAppNameWhitelistData(api->whitelist);
  if (!tokens) return fail(wrap(tokens.error(), "parse app name whitelist"));
  AppNameMap names = appNamesFromTokens(*tokens);
  // Refuses a list without a single usable entry before anything is stored, so the earlier names
  // and their version stay in force.
  if (names.empty()) return fail(Error("no app names in whitelist"));
  {
    // Names and version change under one lock, so the version sent with the next request belongs
    // to the names held.
    std::lock_guard lock(mu_);
    appNames_ = names;
    appNameVer_ = api->version;
  }
  log::Infof("[zorv] app name whitelist version={} apps={}", api->version, names.size());
  return names;
}

std::vector<std::string> ConfigMgr::ListAppNames(const Ctx& /*ctx*/) {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  if (!appNames_) return out;
  for (const auto& [name, entry] : *appNames_) {
    if (!name.empty()) out.push_back(name);
  }
  return out;  // std::map keeps them sorted
}

bool ConfigMgr::AppNamesLoaded() {
  std::lock_guard lock(mu_);
  return appNames_ && !appNames_->empty();
}

// The flag tells whether the name is listed; the kind is empty when it is not. A full path works
// as well, since it is reduced to its file name first.
std::pair<std::string, bool> ConfigMgr::AppKind(std::string_view name) {
  std::string base = exeBase(name);
  if (base.empty()) return {"", false};
  std::lock_guard lock(mu_);
  if (!appNames_) return {"", false};
  auto it = appNames_->find(base);
  if (it == appNames_->end()) return {"", false};
  return {it->second.Kind, true};
}

// False under the overseas policy, whatever the list says, and also for a name that is not listed
// or while no list is loaded.
bool ConfigMgr::RequireSign(std::string_view name) {
  if (IsOverseas()) return false;
  std::string base = exeBase(name);
  if (base.empty()) return false;
  std::lock_guard lock(mu_);
  if (!appNames_) return false;
  auto it = appNames_->find(base);
  return it != appNames_->end() && it->second.Sign;
}

void InitConfigMgr() {
  std::lock_guard lock(gMgrMu);
  if (gMgr == nullptr) gMgr = new ConfigMgr();
}

// Creates the manager if InitConfigMgr has not run, so the order of the two calls does not matter.
ConfigMgr& GetConfigMgr() {
  std::lock_guard lock(gMgrMu);
  if (gMgr == nullptr) gMgr = new ConfigMgr();
  return *gMgr;
}

}  // namespace zorv::vv
