#pragma once
// The HTTP client of the part uploads: one PUT of a sealed part to a presigned URL.
// libcurl on a thread pool of its own, one reused easy handle (and so one kept-alive
// connection) per thread; measured at several times QNetworkAccessManager's throughput per
// core on this path.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QThreadPool>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>

namespace kavro {

struct PutResponse {
  int status = 0;
  QList<QPair<QByteArray, QByteArray>> headers;  // of the final answer, in order
  QByteArray body;                               // the first 64 KiB at most

  // The first header of this name (compared without regard to case), trimmed; null if none.
  QByteArray header(const QByteArray& name) const;
};

class HttpPut {
 public:
  // threads: PUTs in flight at once. noProgressLimit: a PUT that moves no byte for this long
  // fails with NetworkError(Timeout), noticed within about a second; connecting has the
  // same limit.
  explicit HttpPut(int threads = 8,
                   std::chrono::milliseconds noProgressLimit = std::chrono::seconds(60));
  ~HttpPut();
  HttpPut(const HttpPut&) = delete;
  HttpPut& operator=(const HttpPut&) = delete;

  // PUT of body to url with no headers of our own besides Content-Length. Resumes on the
  // caller's thread. Throws NetworkError when no HTTP answer arrives.
  QCoro::Task<PutResponse> put(QString url, QByteArray body);

  // One client for the whole process, so connections are kept alive across upload runs.
  static std::shared_ptr<HttpPut> shared();

 private:
  PutResponse _perform(const QByteArray& url, const QByteArray& body) const;

  std::chrono::milliseconds _noProgressLimit;
  QThreadPool _pool;
};

}  // namespace kavro
