#pragma once

#include <string>
#include <utility>

namespace zorv::proxy {

// The engine's entry object: where local ports bind and the folder of the state database.
class Mixed {
 public:
  Mixed(std::string bindAddr, std::string dataDir)
      : bindAddr_(std::move(bindAddr)), dataDir_(std::move(dataDir)) {}

  // Brings the engine up and serves; returns only when it could not be brought up.
  void ListenAndServe();

 private:
  std::string bindAddr_;
  std::string dataDir_;
};

Mixed NewMixed(std::string bindAddr, std::string dataDir);

}  // namespace zorv::proxy
