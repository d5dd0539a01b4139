/*
 * Fills a link card in two steps: attach() writes the sub-line at once if the transfers state
 * already holds the record, then starts a coroutine that waits for the share link. The outcome
 * lands in _state and _link, which decide the box text, whether the QR can show and whether open()
 * acts. The record id has to be set before attach(), because a later change does not ask again.
 */
#include "link_card_model.h"

#include "display_format.h"
#include "link_choices.h"
#include "transfers_notifier.h"
#include "url_opener.h"

namespace kavro::ui {

QString linkBoxText(LinkState state, const QString& link) {
  switch (state) {
    case LinkState::known: return link;
    case LinkState::failed: return QStringLiteral("Key not found in the keychain.");
    case LinkState::pending:
    case LinkState::none: break;
  }
  return QStringLiteral("\u2026");
}

QString linkCardSubLine(const TransferRecord& r, const Timestamp& now) {
  const QString chosen = chosenWords(r);
  return r.name + QStringLiteral("  \u00b7  ") + fmtBytes(r.size) +
         QStringLiteral("  \u00b7  expires ") + fmtExpiry(r.expiresAt, now) +
         (chosen.isEmpty() ? QString() : QStringLiteral("  \u00b7  ") + chosen);
}

LinkCardModel::LinkCardModel(QObject* parent) : QObject(parent) {}

LinkCardModel::~LinkCardModel() = default;

void LinkCardModel::setRecordId(const QString& id) {
  if (id == _recordId) return;
  _recordId = id;
  emit recordIdChanged();
}

void LinkCardModel::attach(TransfersNotifier& transfers, std::shared_ptr<UrlOpener> opener) {
  // Stored before the early return, so a second attach() still swaps the opener without asking for
  // the link again.
  _opener = std::move(opener);
  if (_asked) return;
  _asked = true;
  const auto& state = transfers.value().value();
  if (const auto record = state ? state->byId(_recordId) : std::nullopt)
    _subLine = linkCardSubLine(*record);
  emit changed();
  _ask(&transfers, _recordId);
}

QCoro::Task<void> LinkCardModel::_ask(QPointer<TransfersNotifier> transfers, QString id) {
  // The card can be destroyed during the wait, so the outcome stays in locals and members are
  // touched only after this pointer is checked.
  const QPointer<LinkCardModel> self(this);
  LinkState state = LinkState::none;
  std::optional<QString> link;
  try {
    link = co_await transfers->shareLink(id);
    state = link ? LinkState::known : LinkState::none;
  } catch (...) {
    state = LinkState::failed;
  }
  if (!self) co_return;
  self->_state = state;
  self->_link = link.value_or(QString());
  emit self->changed();
}

void LinkCardModel::toggleQr() {
  // The flag flips even before the link is known; qrShown() then holds the QR back until it
  // arrives.
  _showQr = !_showQr;
  emit changed();
}

void LinkCardModel::open() {
  if (!linkKnown() || !_opener) return;
  try {
    _opener->open(QUrl(_link));
  } catch (const std::exception&) {
    // Nothing to show: the card offers no place for it, and the link stays copyable.
  }
}

}  // namespace kavro::ui
