#pragma once
// Loads and initialises libsodium for the engine, which falls back to the portable AEAD
// provider when this fails.

#include "sodium.h"

#include <QStringList>
#include <qcoro/qcorotask.h>

#include <memory>

namespace kavro {

class SodiumLoader {
 public:
  virtual ~SodiumLoader() = default;
  // Throws SodiumUnavailable (or anything else) when libsodium cannot be used.
  virtual QCoro::Task<std::shared_ptr<const Sodium>> load() = 0;
};

// The libsodium of this machine, tried under the given library names.
class SystemSodiumLoader final : public SodiumLoader {
 public:
  explicit SystemSodiumLoader(QStringList candidates = Sodium::defaultCandidates())
      : _candidates(std::move(candidates)) {}
  QCoro::Task<std::shared_ptr<const Sodium>> load() override;

 private:
  QStringList _candidates;
};

// A machine without libsodium.
class UnavailableSodiumLoader final : public SodiumLoader {
 public:
  QCoro::Task<std::shared_ptr<const Sodium>> load() override;
};

}  // namespace kavro
