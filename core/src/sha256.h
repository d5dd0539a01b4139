#pragma once
// Streaming SHA-256 of a whole file, fed piece by piece as it is read.

#include <QByteArray>
#include <QString>

#include <memory>

struct evp_md_ctx_st;

namespace kavro {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(const char* data, qint64 size);
  void update(const QByteArray& data) { update(data.constData(), data.size()); }
  // The digest of everything fed so far; more data may follow.
  QByteArray digest() const;
  // 64 lower-case hexadecimal digits.
  QString hexDigest() const;

  static QByteArray of(const QByteArray& data);

 private:
  struct CtxDeleter {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, CtxDeleter> _ctx;
};

}  // namespace kavro
