#pragma once

#include <string>

#include "engine/common/error.h"

namespace zorv::log {

// Switches the "run" logger to day-rolled files in `folder`, keeping 3 past days.
Status InitLog(const std::string& folder);

}  // namespace zorv::log
