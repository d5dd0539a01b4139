/*
 * Turns successive byte counts into an average speed and a remaining time.
 */
#include "speed_window.h"

#include <cmath>

namespace kavro {

LiveProgress SpeedWindow::sample(qint64 sent, qint64 total) {
  const qint64 t = _clock.elapsed();
  _samples.push_back({t, sent});
  while (_samples.size() > 2 && t - _samples.front().first > 5000) _samples.pop_front();
  // Speed stays 0, and eta absent, until two samples lie apart in time; 4000000 bytes gained over
  // 2000 ms give 2000000 per second.
  double speed = 0;
  if (_samples.size() >= 2) {
    const double dt = (_samples.back().first - _samples.front().first) / 1000.0;
    if (dt > 0) speed = (_samples.back().second - _samples.front().second) / dt;
  }
  std::optional<std::chrono::seconds> eta;
  if (speed > 0) eta = std::chrono::seconds(std::llround((total - sent) / speed));
  return {sent, total, speed, eta, TransferPhase::uploading};
}

}  // namespace kavro
