#pragma once

// Everything an engine under test reaches outside itself, as fakes.

#include <memory>

#include "engine/appproxy/fakedns/fakedns.h"
#include "engine/appproxy/proc/identity.h"
#include "engine/appproxy/proc/tests/fake_procsys.h"
#include "engine/appproxy/proc/tests/fake_socktable.h"
#include "engine/appproxy/tests/fake_platform.h"
#include "engine/common/clock.h"

namespace zorv::appproxy {

struct FakeMachine {
  FakePlatform platform;
  proc::FakeSocketTables sockets;
  proc::FakeProcessTable processes;
  proc::FakeExeTrust files;
  proc::Trust trust{files};
  FakeClock clock;
  std::shared_ptr<fakedns::Map> fake = std::make_shared<fakedns::Map>();
};

}  // namespace zorv::appproxy
