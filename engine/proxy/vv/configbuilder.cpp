/*
 * Rewrites a node's configuration text into the document the core runs, optionally placing the
 * user's own proxy behind the node. Only the outbounds of the base survive; logging and routing
 * are written anew, with one rule that sends TCP and UDP to a single tag. That tag is the node's
 * first real upstream, or "target" when a proxy is chained behind it. Each step answers an error
 * instead of throwing, so a malformed node can be refused by its caller.
 */
#include "engine/proxy/vv/configbuilder.h"

#include <vector>

#include "engine/common/jsondepth.h"
#include "engine/common/text.h"

namespace zorv::vv {
namespace {

using ojson = nlohmann::ordered_json;

// The depth check comes first, so text nested too deeply is refused before a document is built
// from it.
Result<ojson> parse(std::string_view text) {
  if (!jsonNestingWithin(text)) return fail(Error("JSON nested too deeply"));
  try {
    return ojson::parse(text);
  } catch (const ojson::exception& e) {
    return fail(Error(e.what()));
  }
}

// The first outbound that leaves through a proxy: the tag the chain hangs from.
std::optional<std::string> upstreamTag(const std::vector<ojson>& outbounds) {
  for (const auto& o : outbounds) {
    if (!o.is_object()) continue;
    auto tag = o.find("tag");
    auto protocol = o.find("protocol");
    if ((tag != o.end() && !tag->is_string()) || (protocol != o.end() && !protocol->is_string())) {
      // An entry whose tag or protocol is not text is passed over, so it does not spoil the rest
      // of the list.
      continue;
    }
    std::string t = tag != o.end() ? tag->get<std::string>() : "";
    std::string p = protocol != o.end() ? protocol->get<std::string>() : "";
    // With the pairs freedom/"direct", blackhole/"block" and socks/"out", the answer is "out". An
    // entry without a protocol qualifies too, as long as it has a tag.
    if (p != "freedom" && p != "blackhole" && !t.empty()) return t;
  }
  return std::nullopt;
}

}  // namespace

Result<ojson> buildTargetOutbound(const ChainUpstream& upstream, std::string_view upstreamTag) {
  std::string protocol = toLower(trimSpace(upstream.protocol));
  auto hp = splitHostPort(upstream.addr);
  if (!hp) {
    return fail(wrapAs(
        fmt::format("invalid target proxy address {}: {}", quote(upstream.addr), hp.error().text()),
        hp.error()));
  }
  auto port = parseDecimal(hp->second);
  if (!port) {
    return fail(wrapAs(
        fmt::format("invalid target proxy port {}: {}", quote(hp->second), port.error().text()),
        port.error()));
  }
  std::string outProtocol;
  if (protocol == "http") {
    outProtocol = "http";
  } else if (protocol == "socks5") {
    outProtocol = "socks";
  } else {
    return fail(errorf("unsupported target proxy protocol {} for chaining", quote(protocol)));
  }
  // Keys in alphabetical order, as the document has always been written.
  ojson server = {{"address", hp->first}, {"port", *port}};
  // Credentials are written only when both parts are present; a name without a password gives a
  // server without "users".
  if (!upstream.userName.empty() && !upstream.password.empty()) {
    server["users"] = ojson::array({{{"pass", upstream.password}, {"user", upstream.userName}}});
  }
  // "proxySettings" makes the core open its connection to this server through the outbound named
  // there, which puts the node first and the upstream second.
  return ojson{{"protocol", outProtocol},
               {"proxySettings", {{"tag", upstreamTag}}},
               {"settings", {{"servers", ojson::array({server})}}},
               {"tag", "target"}};
}

Result<std::string> BuildChainedConfig(std::string_view base,
                                       const std::optional<ChainUpstream>& upstream) {
  auto doc = parse(base);
  if (!doc) return fail(wrap(doc.error(), "parse base config"));
  if (!doc->is_object() && !doc->is_null()) {
    return fail(errorf("parse base config: cannot decode {} as an object", doc->type_name()));
  }
  // A null document passes the check above and is reported here as lacking outbounds.
  if (!doc->is_object() || !doc->contains("outbounds")) {
    return fail(Error("parse outbounds: unexpected end of JSON input"));
  }
  const ojson& raw = (*doc)["outbounds"];
  if (!raw.is_array() && !raw.is_null()) {
    return fail(errorf("parse outbounds: cannot decode {} as an array", raw.type_name()));
  }
  std::vector<ojson> outbounds;
  // Null outbounds leave the list empty, which then fails for want of a tag.
  if (raw.is_array()) outbounds.assign(raw.begin(), raw.end());

  auto tag = upstreamTag(outbounds);
  if (!tag) return fail(Error("no upstream outbound tag found in base config"));
  std::string ruleTag = *tag;
  if (upstream && upstream->protocol != "noproxy") {
    auto target = buildTargetOutbound(*upstream, *tag);
    if (!target) return fail(target.error());
    outbounds.push_back(std::move(*target));
    // Traffic now enters at "target", which itself leaves through the node's tag; without a chain
    // the rule points at the node directly.
    ruleTag = "target";
  }

  ojson rule = {{"type", "field"}};
  rule["network"] = "tcp,udp";
  rule["outboundTag"] = ruleTag;
  ojson out = {{"log", {{"loglevel", "none"}}},
               {"routing", {{"domainStrategy", "AsIs"}, {"rules", ojson::array({rule})}}},
               {"outbounds", outbounds}};
  // Invalid UTF-8 in a credential becomes U+FFFD instead of failing the whole document.
  return out.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

Result<core::Config> LoadChainedConfig(std::string_view base,
                                       const std::optional<ChainUpstream>& upstream) {
  auto doc = BuildChainedConfig(base, upstream);
  if (!doc) return fail(wrap(doc.error(), "build chained config"));
  auto cfg = core::LoadConfig(*doc);
  if (!cfg) return fail(wrap(cfg.error(), "load vv config"));
  return cfg;
}

}  // namespace zorv::vv
