#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/common/error.h"

namespace zorv::proxy {

// What the local ports need of the domain filter engine.
class DomainFilter {
 public:
  virtual ~DomainFilter() = default;
  // No error when the target (a host with or without a port) may use the upstream.
  virtual Status CheckTarget(std::string_view target) const = 0;
};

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
