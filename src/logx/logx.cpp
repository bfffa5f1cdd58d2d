/*
 * Passes finished debug lines to the platform logger without testing Info itself.
 */
#include "logx/logx.h"

#include "platform/log.h"

namespace logx {

void debugLine(std::string line) { platform::LogLine(line); }

}  // namespace logx
