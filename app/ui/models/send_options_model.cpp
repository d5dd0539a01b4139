/*
 * Keeps the sender's picks as positions in two choice lists plus a password, and turns them into
 * SendOptions on request. offer() swaps the plan and resets the picks, and chosen() reads only the
 * options the plan currently shows. A send has to call chosen() before sent(), which wipes the
 * password.
 */
#include "send_options_model.h"

namespace kavro::ui {

SendOptionsModel::SendOptionsModel(QObject* parent) : QObject(parent) {
  _downloadIndex = int(_downloads.size()) - 1;  // Unlimited
}

void SendOptionsModel::offer(const std::optional<PlanInfo>& plan) {
  // Equal presence is tested first, so _plan is known to hold a value whenever plan does. An
  // unchanged answer returns early and keeps the picks and the typed password.
  const bool same = plan.has_value() == _plan.has_value() &&
                    (!plan || (plan->features == _plan->features && plan->ttl == _plan->ttl));
  if (same) return;
  _plan = plan;
  // Without a plan the list is empty and the index below becomes max(0, -1) = 0; with four choices
  // it becomes 3.
  _expiries = plan ? expiryChoices(plan->ttl) : QList<ExpiryChoice>{};
  // The defaults: the plan's own life (the last choice), unlimited, no password.
  _expiryIndex = std::max<int>(0, int(_expiries.size()) - 1);
  _downloadIndex = int(_downloads.size()) - 1;
  _password.clear();
  emit offeredChanged();
  emit chosenChanged();
}

QStringList SendOptionsModel::expiryLabels() const {
  QStringList labels;
  for (const auto& choice : _expiries) labels << choice.label;
  return labels;
}

QStringList SendOptionsModel::downloadLabels() const {
  QStringList labels;
  for (const auto& choice : _downloads) labels << choice.label;
  return labels;
}

void SendOptionsModel::setExpiryIndex(int index) {
  if (index < 0 || index >= _expiries.size() || index == _expiryIndex) return;
  _expiryIndex = index;
  emit chosenChanged();
}

void SendOptionsModel::setDownloadIndex(int index) {
  if (index < 0 || index >= _downloads.size() || index == _downloadIndex) return;
  _downloadIndex = index;
  emit chosenChanged();
}

void SendOptionsModel::setPassword(const QString& password) {
  if (password == _password) return;
  _password = password;
  emit chosenChanged();
}

QString SendOptionsModel::passwordHint() const {
  if (!passwordShown() || _password.isEmpty()) return {};
  return QStringLiteral("The link alone will not open the file: send the password another way.");
}

SendOptions SendOptionsModel::chosen() const {
  SendOptions options;
  if (expiryShown()) options.link.expiresIn = _expiries.value(_expiryIndex).seconds;
  if (downloadsShown()) options.link.maxDownloads = _downloads.value(_downloadIndex).count;
  if (passwordShown() && !_password.isEmpty()) options.password = _password;
  return options;
}

// The expiry and download picks carry over to the next send.
void SendOptionsModel::sent() { setPassword({}); }

}  // namespace kavro::ui
