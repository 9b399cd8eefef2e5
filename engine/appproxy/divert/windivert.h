#pragma once

#include <memory>
#include <string>

#include "engine/appproxy/divert/divert.h"

namespace zorv::appproxy::divert {

// The WinDivert backend (Windows builds only): "WinDivert.dll" loaded by full path from
// `folder` at the first open.
std::unique_ptr<Diverter> NewWinDivert(const std::string& folder);

}  // namespace zorv::appproxy::divert
