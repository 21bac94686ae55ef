// The scenario block, with the defaults of a plain cold boot.
#include "image/Scenario.h"

namespace zulimage {

__attribute__((used, section(".image_scenario")))
CONST volatile IMAGE_SCENARIO ImageScenario = {
    {'Z', 'U', 'L', 'S', 'C', 'E', 'N', '1'}, FlowCold, 1, 1, 0, 0x00, 0x11, {}};

}  // namespace zulimage
