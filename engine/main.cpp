#include "engine/log/logger.h"

int main() {
  zorv::log::Init();
  zorv::log::SetLevel(zorv::log::LogLevel::Info);
  zorv::log::Infof("[main] zorvnet started");
  zorv::log::FlushForTest();
  return 0;
}
