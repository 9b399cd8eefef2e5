#pragma once

// Everything an engine under test reaches outside itself, as fakes.

#include <memory>

#include "engine/appproxy/engine.h"
#include "engine/appproxy/fakedns/fakedns.h"
#include "engine/appproxy/proc/identity.h"
#include "engine/appproxy/proc/tests/fake_procsys.h"
#include "engine/appproxy/proc/tests/fake_socktable.h"
#include "engine/appproxy/tests/fake_platform.h"
#include "engine/appproxy/tests/fake_proxysources.h"
#include "engine/common/clock.h"

namespace zorv::appproxy {

struct FakeMachine {
  FakePlatform platform;
  proc::FakeSocketTables sockets;
  proc::FakeProcessTable processes;
  proc::FakeExeTrust files;
  proc::Trust trust{files};
  FakeClock clock;
  FakeProxySources proxySources;
  std::shared_ptr<fakedns::Map> fake = std::make_shared<fakedns::Map>();

  // An engine's dependencies on these fakes, with the real relay on loopback and one system
  // resolver, 127.0.0.53.
  EngineDeps deps(std::shared_ptr<Pieces> pieces, uint32_t self = 100) {
    return EngineDeps{
        .platform = platform,
        .sockets = sockets,
        .processes = processes,
        .trust = trust,
        .clock = clock,
        .fake = fake,
        .resolvers = [] { return std::vector<uint32_t>{0x7f000035}; },
        .proxySources = proxySources,
        .pieces = std::move(pieces),
        .self = self,
        // The tests' clients connect to the relay themselves, as diverted programs appear.
        .directClient = [](uint32_t, uint16_t, uint16_t) { return false; },
    };
  }
};

}  // namespace zorv::appproxy
