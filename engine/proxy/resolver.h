#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/error.h"

namespace zorv::proxy {

namespace asio = boost::asio;

// How long one name may take to resolve, whatever the resolvers do.
inline constexpr std::chrono::seconds kLookupTimeout{10};

// The addresses of `host` from /etc/hosts, then the DNS servers of /etc/resolv.conf, looked up
// asynchronously on the calling coroutine's executor: a lookup that never gets an answer delays
// nothing but itself, and ends with ErrTimeout after `timeout`.
asio::awaitable<Result<std::vector<asio::ip::address>>> lookupHost(
    std::string_view host, std::chrono::steady_clock::duration timeout = kLookupTimeout);

// Points every later lookup at these DNS servers ("127.0.0.1:5353,..."); empty restores the
// servers of /etc/resolv.conf.
void setLookupServersForTest(std::string servers);

}  // namespace zorv::proxy
