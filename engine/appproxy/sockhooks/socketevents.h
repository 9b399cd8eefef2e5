#pragma once

// Linux has no stream of socket events to read: the socket-events capture stands for the socket
// hooks instead, which are attached while it is open and whose record the socket tables read a
// socket's owner from.

#include <functional>
#include <memory>
#include <string>

#include "engine/appproxy/divert/divert.h"
#include "engine/appproxy/proc/socktable.h"
#include "engine/common/error.h"

namespace zorv::appproxy::sockhooks {

struct Attached {
  std::shared_ptr<proc::SocketOwners> owners;
  std::string where;  // for the log
  // Why datagrams' senders are not recorded (the system refused their firewall rule); empty
  // when they are.
  std::string sendersRefused;
};
using AttachFunc = std::function<Result<Attached>()>;

// The hooks on the root of the cgroup v2 hierarchy.
Result<Attached> AttachSystem();

// `inner`, whose SocketEvents capture holds what `attach` gives for as long as it is open; where
// attaching fails, owners are found in /proc alone. Each open says in the log which it is.
std::unique_ptr<divert::Diverter> WithSocketHooks(std::unique_ptr<divert::Diverter> inner,
                                                  AttachFunc attach = AttachSystem);

}  // namespace zorv::appproxy::sockhooks
