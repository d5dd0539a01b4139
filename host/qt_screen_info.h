#pragma once
// The displays as Qt sees them.

#include "screen_info.h"

namespace kavro::host {

class QtScreenInfo final : public ScreenInfo {
 public:
  QList<Display> displays() const override;
};

}  // namespace kavro::host
