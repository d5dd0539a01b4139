#include "sodium_loader.h"

namespace kavro {

QCoro::Task<std::shared_ptr<const Sodium>> SystemSodiumLoader::load() {
  // dlopen of one small library: quick enough to stay on the event loop.
  co_return Sodium::load(_candidates);
}

QCoro::Task<std::shared_ptr<const Sodium>> UnavailableSodiumLoader::load() {
  throw SodiumUnavailable("libsodium is not available on this machine.");
  co_return std::shared_ptr<const Sodium>();
}

}  // namespace kavro
