#pragma once
// A transfer's speed and time left, smoothed over its last few seconds so a part that
// lands all at once does not make the figures jump.

#include "transfers_state.h"

#include <QElapsedTimer>

#include <deque>
#include <utility>

namespace kavro {

// Speed and time left over the reports of about the last five seconds.
class SpeedWindow {
 public:
  SpeedWindow() { _clock.start(); }
  LiveProgress sample(qint64 sent, qint64 total);

 private:
  QElapsedTimer _clock;
  std::deque<std::pair<qint64, qint64>> _samples;
};

}  // namespace kavro
