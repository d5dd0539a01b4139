#include "keychain_storage.h"

#include <QTimer>
#include <qcoro/qcorosignal.h>
#include <qt6keychain/keychain.h>

#include <memory>

namespace kavro {

namespace {

// The options every entry shares, as far as QtKeychain exposes them:
// - insecureFallback off: never a plain-text file when no secret store is running; the
//   caller sees the failure instead (and the engine keeps its device id in its own file).
// - On macOS QtKeychain writes generic-password items of the login (file-based) keychain,
//   so the data-protection keychain is not used, and it sets no kSecAttrSynchronizable,
//   so nothing goes to the iCloud Keychain. "After first unlock, this device only"
//   (kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly) is not settable through QtKeychain
//   0.13; a macOS host would set it in its own storage implementation.
template <typename Job>
std::unique_ptr<Job, void (*)(Job*)> newJob(const QString& service, const QString& key) {
  auto job = std::unique_ptr<Job, void (*)(Job*)>(new Job(service), [](Job* j) { j->deleteLater(); });
  job->setAutoDelete(false);
  job->setInsecureFallback(false);
  job->setKey(key);
  return job;
}

// Starts the job on the next turn of the event loop, so the wait below is connected before
// a backend that fails at once can emit finished().
QCoro::Task<void> run(QKeychain::Job* job) {
  QTimer::singleShot(0, job, [job] { job->start(); });
  co_await qCoro(job, &QKeychain::Job::finished);
}

[[noreturn]] void fail(const QKeychain::Job& job, const char* verb, const QString& key) {
  throw SecureStorageError(
      QStringLiteral("The system keychain could not %1 the entry \"%2\": %3. Check that the "
                     "keychain (Secret Service) is running and unlocked.")
          .arg(QLatin1String(verb), key, job.errorString())
          .toStdString());
}

}  // namespace

QCoro::Task<std::optional<QString>> KeychainStorage::read(QString key) {
  auto job = newJob<QKeychain::ReadPasswordJob>(_service, key);
  co_await run(job.get());
  switch (job->error()) {
    case QKeychain::NoError:
      co_return job->textData();
    case QKeychain::EntryNotFound:
      co_return std::nullopt;
    default:
      fail(*job, "read", key);
  }
}

QCoro::Task<void> KeychainStorage::write(QString key, QString value) {
  auto job = newJob<QKeychain::WritePasswordJob>(_service, key);
  job->setTextData(value);
  co_await run(job.get());
  if (job->error() != QKeychain::NoError) fail(*job, "write", key);
}

QCoro::Task<void> KeychainStorage::remove(QString key) {
  auto job = newJob<QKeychain::DeletePasswordJob>(_service, key);
  co_await run(job.get());
  if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
    fail(*job, "delete", key);
}

}  // namespace kavro
