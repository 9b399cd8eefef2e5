#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/common/error.h"
#include "engine/proxy/filter/engine.h"

namespace zorv::proxy {

// What the local ports need of the domain filter engine.
class DomainFilter {
 public:
  virtual ~DomainFilter() = default;
  // No error when the target (a host with or without a port) may use the upstream.
  virtual Status CheckTarget(std::string_view target) const = 0;
};

// The filter engine behind the seam.
class filterEngineAdapter final : public DomainFilter {
 public:
  explicit filterEngineAdapter(std::shared_ptr<filter::Engine> engine)
      : engine_(std::move(engine)) {}
  Status CheckTarget(std::string_view target) const override {
    return filter::CheckTarget(engine_, target);
  }

 private:
  std::shared_ptr<filter::Engine> engine_;
};

// Starts the domain filter on `fetch` (first refresh now, then every 120 s), publishes it for
// the local ports and answers its rule count.
size_t StartDomainFilter(filter::WhitelistFetch fetch);
// The same on the remote-configuration manager's domain whitelist. Blocks for the first fetch,
// at most 15 s: call it from start-up, never from an io_context thread.
size_t StartDomainFilter();

// Publishes the engine the destination checks read; start-up sets it before any port opens.
void SetDomainFilter(std::shared_ptr<const DomainFilter> f);
// The published engine, or none.
std::shared_ptr<const DomainFilter> domainFilter();

// Whether the error wraps one of the filter's four outcome values.
bool IsBlocked(const Error& err);

// The target's host, lower-cased and without brackets or port.
std::string ExtractHost(std::string_view target);

class HttpRequest;

// Whether a local port may carry a connection to the target ("host:port"): always under the
// overseas policy, else only when the published filter allows it. Any error means blocked.
Status checkDestination(std::string_view target);
Status checkHTTPRequestHost(const HttpRequest& req);
// The request's host: its URL's when it has one, else its Host value, reduced to the host.
std::string httpRequestHost(const HttpRequest& req);

}  // namespace zorv::proxy
