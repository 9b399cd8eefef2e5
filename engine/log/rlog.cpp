/*
 * Sends the run logger's lines to daily files, passing back failure.
 */
#include "engine/log/rlog.h"

#include "engine/log/logger.h"

namespace zorv::log {

Status InitLog(const std::string& folder) { return GetLogger("run").SetDayRoller(folder, 3); }

}  // namespace zorv::log
