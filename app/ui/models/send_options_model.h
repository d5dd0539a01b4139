#pragma once
// The Send page's link options, in one quiet row under the drop zone: how long the link
// lives, how many downloads it allows, and a password. Only the options the service
// announces are offered; the defaults (the plan's life, unlimited, no password) send
// nothing, so a send without a choice is exactly a send without options.

#include "api_client.h"  // PlanInfo
#include "link_choices.h"

#include <QObject>
#include <QStringList>

#include <optional>

namespace kavro::ui {

class SendOptionsModel : public QObject {
  Q_OBJECT
  // Whether the row shows at all: the service announces at least one option.
  Q_PROPERTY(bool shown READ shown NOTIFY offeredChanged)
  Q_PROPERTY(bool expiryShown READ expiryShown NOTIFY offeredChanged)
  Q_PROPERTY(QStringList expiryLabels READ expiryLabels NOTIFY offeredChanged)
  Q_PROPERTY(int expiryIndex READ expiryIndex WRITE setExpiryIndex NOTIFY chosenChanged)
  Q_PROPERTY(bool downloadsShown READ downloadsShown NOTIFY offeredChanged)
  Q_PROPERTY(QStringList downloadLabels READ downloadLabels NOTIFY offeredChanged)
  Q_PROPERTY(int downloadIndex READ downloadIndex WRITE setDownloadIndex NOTIFY chosenChanged)
  Q_PROPERTY(bool passwordShown READ passwordShown NOTIFY offeredChanged)
  // The password as typed; empty: none. Kept only until the next send starts.
  Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY chosenChanged)
  // The words beside the password field while one is typed.
  Q_PROPERTY(QString passwordHint READ passwordHint NOTIFY chosenChanged)

 public:
  explicit SendOptionsModel(QObject* parent = nullptr);

  // What the service offers now; nothing (not known, or no answer) offers nothing. The
  // choices go back to their defaults when the offer changes.
  void offer(const std::optional<PlanInfo>& plan);

  bool shown() const { return expiryShown() || downloadsShown() || passwordShown(); }
  bool expiryShown() const { return _plan && _plan->has(feature::expiry) && _expiries.size() > 1; }
  QStringList expiryLabels() const;
  int expiryIndex() const { return _expiryIndex; }
  void setExpiryIndex(int index);
  bool downloadsShown() const { return _plan && _plan->has(feature::downloadLimit); }
  QStringList downloadLabels() const;
  int downloadIndex() const { return _downloadIndex; }
  void setDownloadIndex(int index);
  bool passwordShown() const { return _plan && _plan->has(feature::password); }
  QString password() const { return _password; }
  void setPassword(const QString& password);
  QString passwordHint() const;

  // What a send now takes: only what is offered and chosen.
  SendOptions chosen() const;
  // After a send took the choices: the password is not kept for the next file.
  void sent();

 signals:
  void offeredChanged();
  void chosenChanged();

 private:
  std::optional<PlanInfo> _plan;
  QList<ExpiryChoice> _expiries;
  QList<DownloadChoice> _downloads = downloadChoices();
  int _expiryIndex = 0;
  int _downloadIndex = 0;
  QString _password;
};

}  // namespace kavro::ui
