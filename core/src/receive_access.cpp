#include "receive_run.h"

#include "download_answer.h"
#include "http_get.h"
#include "offload.h"
#include "retry.h"

namespace kavro::receiving {
namespace {

// Asks the service for the sealed file's URL again, as the receiving page does when the
// bucket refuses one; a transfer revoked or expired meanwhile ends the download with its
// sentence, and a service that names no URL any more has the parts relayed.
QCoro::Task<void> renewFileUrl(std::shared_ptr<Run> run) {
  auto job = [link = run->file.link, limits = run->limits] {
    return RemoteFile::fileUrlOf(fetchDescription(link, limits));
  };
  run->fileUrl = co_await offload(run->pool, std::move(job));
}

// Whether the parts come only with the grant (a limited link's), which must then stay alive.
bool needsGrant(const Run& run) {
  return !run.state.grant.isEmpty() && run.file.grant == QLatin1String("required");
}

}  // namespace

QByteArray fetchDescription(const ShareLink& link, const GetLimits& limits) {
  const QString what = QStringLiteral("description");
  GetResponse r;
  try {
    r = httpGet(link.manifestUrl(), 64 * 1024, 1 << 20, limits);
  } catch (const NetworkError&) {
    throw lostDuring(what);
  }
  checkAnswer(r, what);
  // Far larger than any description: not one of ours.
  if (r.tooLong) throw RemoteFile::unreadable();
  return r.body;
}

QCoro::Task<DownloadGrant> requestGrant(std::shared_ptr<Run> run, QString kept) {
  auto job = [link = run->file.link, kept, limits = run->limits] { return DownloadGrant::request(link, kept, limits); };
  auto attempt = [pool = run->pool, job] { return offload(pool, job); };
  co_return co_await withRetry(kDescriptionRetry, std::move(attempt));
}

void holdGrant(Run& run, const DownloadGrant& grant) {
  run.state.grant = grant.token;
  if (!grant.fileUrl.isEmpty() || run.file.grant == QLatin1String("required")) run.fileUrl = grant.fileUrl;
  run.sinceRenewed.start();
}

QCoro::Task<void> renewAccess(std::shared_ptr<Run> run) {
  if (!needsGrant(*run)) {
    co_await renewFileUrl(run);
    co_return;
  }
  const QString kept = run->state.grant;
  const DownloadGrant grant = co_await requestGrant(run, kept);
  holdGrant(*run, grant);
}

QCoro::Task<void> keepGrantAlive(std::shared_ptr<Run> run) {
  if (!needsGrant(*run) || run->renewing || run->sinceRenewed.elapsed() < kRenewGrantAfterMs) co_return;
  run->renewing = true;
  try {
    co_await renewAccess(run);
  } catch (const StoreException&) {
    run->sinceRenewed.start();
  } catch (...) {
    run->renewing = false;
    throw;
  }
  run->renewing = false;
}

}  // namespace kavro::receiving
