// A program that ends while a pool thread is still hashing (Ctrl-C during a large file's
// fingerprint, a window closed mid-hash) must end cleanly: the crypto library must not be
// torn down under that thread before the pool at exit has waited for it.

#include "keys.h"
#include "sha256.h"

#include <QByteArray>
#include <QThreadPool>

#include <openssl/crypto.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <unistd.h>

int main() {
  static std::atomic<bool> started{false}, returning{false};
  // Registered after the pool (which it must outlive) and before any crypto call, so it runs
  // after every exit handler the library may register: the thread surely still works then.
  QThreadPool* pool = QThreadPool::globalInstance();
  std::atexit([] { QThreadPool::globalInstance()->waitForDone(); });
  pool->start([] {
    const QByteArray block(1 << 16, 'k');
    const QByteArray key(32, 'x');
    // Goes on for a while after main has returned, starting a digest and a key derivation
    // each round as every part and transfer does.
    for (int after = 0; after < 3000; after += returning ? 1 : 0) {
      // Fails once the library has been cleaned up; using it then is a use after free.
      if (OPENSSL_init_crypto(0, nullptr) != 1) {
        std::fputs("the crypto library was cleaned up under a running thread\n", stderr);
        ::_exit(1);
      }
      kavro::Sha256::of(block);
      kavro::TransferKeys::derive(key, QByteArray(16, char(after)));
      started = true;
    }
  });
  while (!started) std::this_thread::yield();
  returning = true;
  return 0;
}
