// Throughput of the hot crypto paths: hashing a file and sealing 8 MiB parts, on one thread
// and on two at once (the upload engine seals parts on the thread pool). Rates are bytes
// over wall time, so the two-thread figures are the combined throughput.

#include "aead.h"
#include "keys.h"
#include "sha256.h"
#include "sodium.h"

#include <benchmark/benchmark.h>

namespace {

constexpr qsizetype kPart = 8 * 1024 * 1024;

const QByteArray& part() {
  static const QByteArray p = kavro::TransferKeys::randomBytes(int(kPart));
  return p;
}

void BM_Sha256(benchmark::State& state) {
  const QByteArray& data = part();
  for (auto _ : state) {
    kavro::Sha256 h;
    h.update(data);
    benchmark::DoNotOptimize(h.digest());
  }
  state.SetBytesProcessed(state.iterations() * data.size());
}

void sealParts(benchmark::State& state, const kavro::Aead& aead) {
  const QByteArray& data = part();
  const QByteArray key = kavro::TransferKeys::randomBytes(32);
  const QByteArray nonce = kavro::TransferKeys::randomBytes(24);
  const QByteArray ad = kavro::TransferKeys::randomBytes(60);
  for (auto _ : state) benchmark::DoNotOptimize(aead.seal(key, nonce, data, ad));
  state.SetBytesProcessed(state.iterations() * data.size());
}

void BM_SodiumAeadSeal(benchmark::State& state) {
  static const auto aead = kavro::SodiumAead::fromSodium(kavro::Sodium::load());
  sealParts(state, *aead);
}

void BM_PortableAeadSeal(benchmark::State& state) {
  static const kavro::PortableAead aead;
  sealParts(state, aead);
}

void BM_OpensslAeadSeal(benchmark::State& state) {
  static const auto aead = kavro::OpensslAead::create();
  if (!aead) return state.SkipWithError("this OpenSSL has no ChaCha20-Poly1305");
  sealParts(state, *aead);
}

}  // namespace

BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SodiumAeadSeal)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(2);
BENCHMARK(BM_PortableAeadSeal)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(2);
BENCHMARK(BM_OpensslAeadSeal)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(2);

BENCHMARK_MAIN();
