// A boot report as zulsim boot prints it on a terminal.
#ifndef ZULSIM_TOOL_TEXTREPORT_H_
#define ZULSIM_TOOL_TEXTREPORT_H_

#include "sim/Scenario.h"

namespace zulsim::tool {

void PrintReport(const BootReport &report);

}  // namespace zulsim::tool

#endif  // ZULSIM_TOOL_TEXTREPORT_H_
