#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "engine/common/error.h"

namespace zorv::config {

// One upstream proxy: where it is, how to log in, which protocol it speaks.
struct ProxyConfig {
  std::string Addr;
  std::string UserName;
  std::string Password;
  std::string Protocol;

  bool IsNoProxy() const;
  bool IsHTTP() const;
  bool IsSOCKS5() const;
  bool IsSupportedTargetProtocol() const;
  bool NeedAuth() const;
  // The masked form, the record's only form in log lines.
  std::string String() const;
  std::string DedupKey() const;
  bool SameTarget(const ProxyConfig* other) const;
};

// Host and port of "host:port" or "[v6]:port"; the empty text gives two empty texts.
Result<std::pair<std::string, std::string>> SplitAddr(std::string_view addr);
std::string JoinAddr(std::string_view host, std::string_view port);

}  // namespace zorv::config
