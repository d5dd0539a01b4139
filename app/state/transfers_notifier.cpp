#include "transfers_notifier.h"

#include "api_client.h"
#include "engine.h"
#include "failures.h"
#include "transfer_rows.h"
#include "transfer_store.h"
#include "transfers_operation.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QPromise>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>

#include <algorithm>

namespace kavro {

TransfersNotifier::TransfersNotifier(QFuture<std::shared_ptr<Engine>> engine, QObject* parent)
    : QObject(parent) {
  _build(std::move(engine));
}

TransfersNotifier::~TransfersNotifier() {
  // Running operations stop before their next part and then leave this object alone.
  for (const auto& token : std::as_const(_cancels)) token->cancel();
  // The store may live on while its last saves finish; the transfers are free now.
  if (_store) _store->unlock();
}

QCoro::Task<void> TransfersNotifier::_build(QFuture<std::shared_ptr<Engine>> engine) {
  const QPointer<TransfersNotifier> self(this);
  QPromise<void> built;
  _built = built.future();
  built.start();
  std::exception_ptr error;
  try {
    const std::shared_ptr<Engine> started = co_await engine;
    stillThere(self);
    const auto store = std::make_shared<TransferStore>(started);
    _engine = started;
    _store = store;
    if (const auto holder = store->lockOrHolder()) {
      if (*holder > 0) _holder = *holder;
      const QString process = *holder > 0 ? QStringLiteral(" (process %1)").arg(*holder) : QString();
      _heldElsewhere = QStringLiteral("Another KAVROFerrow program%1 is working with your "
                                      "transfers. Try again when it has finished.")
                           .arg(process);
    }
    QList<TransferRecord> records = co_await store->load();
    stillThere(self);
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& a, const auto& b) { return a.created > b.created; });
    if (!_heldElsewhere) {
      // The process ended while these ran; nothing resumes by itself. (Under another
      // holder they may well be running.)
      for (auto& r : records) {
        if (isInProgress(r)) {
          r.status = TransferStatus::paused;
          r.interrupted = true;
          // A process ended at once saved its list last when the upload began; the resume
          // state, saved as each part finished, has the count.
          std::optional<UploadState> state;
          try {
            if (!isTemporaryId(r.id)) state = co_await store->loadState(r.id);
          } catch (...) {
            // Unreadable here: the count stays as listed, and resume says why.
          }
          stillThere(self);
          if (state) r.doneChunks = int(state->done.size());
        }
        if (r.interrupted && r.status == TransferStatus::paused) _interrupted.append(r.id);
      }
      // Saved at once so the index exists after the first start.
      co_await store->save(records);
      stillThere(self);
    }
    _emit({records, {}});
  } catch (...) {
    error = std::current_exception();
  }
  if (error && self) {
    _value = AsyncValue<TransfersState>::error(error, _value.value());
    emit changed();
  }
  built.finish();
}

QCoro::Task<void> TransfersNotifier::ready() { co_await _built; }

TransfersNotifier::Services TransfersNotifier::_services() const {
  if (_store && _value.hasValue()) return {_engine, _store};
  const QString reason = _value.error() ? _friendly(_value.error())
                                        : QStringLiteral("it has not finished starting.");
  throw StateError(QStringLiteral("KAVROFerrow could not start: %1").arg(reason).toStdString());
}

QCoro::Task<TransfersNotifier::Services> TransfersNotifier::_begin(bool changes) {
  const QPointer<TransfersNotifier> self(this);
  co_await _built;
  stillThere(self);
  Services services = _services();
  if (changes) _mayChange();
  co_return services;
}

TransfersState TransfersNotifier::_s() const {
  if (_value.hasValue()) return *_value.value();
  if (_value.hasError()) std::rethrow_exception(_value.error());
  return {};
}

void TransfersNotifier::_emit(TransfersState state) {
  _value = AsyncValue<TransfersState>::data(std::move(state));
  emit changed();
}

void TransfersNotifier::_update(const QString& id,
                                const std::function<void(TransferRecord&)>& change) {
  auto records = _s().records;
  for (auto& r : records)
    if (r.id == id) change(r);
  _emit(_s().copyWith(records));
}

void TransfersNotifier::_setProgress(const QString& id, std::optional<LiveProgress> progress) {
  auto map = _s().progress;
  if (progress)
    map.insert(id, *progress);
  else
    map.remove(id);
  _emit(_s().copyWith(std::nullopt, map));
}

QCoro::Task<void> TransfersNotifier::_persist(std::shared_ptr<TransferStore> store) {
  // Named values only in co_await expressions: GCC 12 mishandles temporaries there.
  const QList<TransferRecord> records = _s().records;
  co_await store->save(records);
}

void TransfersNotifier::_mayChange() const {
  if (_heldElsewhere) throw StateError(_heldElsewhere->toStdString());
}

bool TransfersNotifier::_isRevoked(const QString& id) const {
  const auto r = _s().byId(id);
  return r && r->status == TransferStatus::revoked;
}

void TransfersNotifier::_fail(const QString& id, const Failure& failure) {
  _update(id, [&](TransferRecord& r) {
    if (r.status == TransferStatus::revoked) return;
    r.status = TransferStatus::failed;
    r.error = failure.sentence;
    r.failure = failure.kind;
  });
}

void TransfersNotifier::pause(const QString& id) {
  if (auto token = _cancels.value(id)) token->cancel();
}

QCoro::Task<void> TransfersNotifier::pauseAll(std::chrono::milliseconds limit) {
  const QPointer<TransfersNotifier> self(this);
  // Before the first state there is nothing running and nothing to save.
  if (!_store || !_value.hasValue() || _heldElsewhere) co_return;
  const std::shared_ptr<TransferStore> store = _store;
  const QStringList stopping = _cancels.keys();
  for (const auto& token : std::as_const(_cancels)) token->cancel();

  // Each operation leaves _cancels as it ends and then records its outcome; polled, since
  // not every way out of an operation publishes a state.
  QElapsedTimer clock;
  clock.start();
  const auto step = std::chrono::milliseconds(20);
  while (!_cancels.isEmpty() && clock.elapsed() < limit.count()) {
    co_await QCoro::sleepFor(step);
    if (!self) co_return;
  }

  // What still runs (a part that never finishes) is saved as paused now; it would become
  // paused anyway once its operation ends. Each transfer this stopped is marked, so the
  // next start offers to continue it.
  auto records = _s().records;
  for (auto& r : records) {
    if (isInProgress(r)) r.status = TransferStatus::paused;
    if (stopping.contains(r.id) && r.status == TransferStatus::paused) r.interrupted = true;
  }
  _emit(_s().copyWith(records));

  // The resume state of each part that finished is saved without waiting; the saves must
  // be on disk before the program goes. Temporary ids have no state.
  for (const QString& id : stopping) {
    if (!isTransferId(id)) continue;
    co_await store->stateSettled(id);
  }
  if (!self) co_return;
  // Saved after the operations' own saves of the list, so this one is the last.
  co_await _persist(store);
}

void TransfersNotifier::forgetInterrupted() {
  if (_interrupted.isEmpty()) return;
  _interrupted.clear();
  auto records = _s().records;
  for (auto& r : records) r.interrupted = false;
  // Saved with the next change of the list.
  _emit(_s().copyWith(records));
}

QCoro::Task<void> TransfersNotifier::remove(QString id) {
  const QPointer<TransfersNotifier> self(this);
  auto beginning = _begin();
  const Services services = co_await beginning;
  if (_cancels.contains(id)) co_return;
  co_await services.store->forgetSecrets(id);
  stillThere(self);
  auto records = _s().records;
  records.removeIf([&](const TransferRecord& r) { return r.id == id; });
  _emit(_s().copyWith(records));
  co_await _persist(services.store);
}

QCoro::Task<int> TransfersNotifier::removeMany(QStringList ids, Forgotten onForgotten) {
  const QPointer<TransfersNotifier> self(this);
  auto beginning = _begin();
  const Services services = co_await beginning;
  ids.removeIf([&](const QString& id) { return _cancels.contains(id) || !_s().byId(id); });
  const QSet<QString> leaving(ids.begin(), ids.end());
  auto records = _s().records;
  records.removeIf([&](const TransferRecord& r) { return leaving.contains(r.id); });
  _emit(_s().copyWith(records));
  // The list first: a record must never outlive its key, while a key left behind by an
  // interruption only takes a little room in the keychain.
  co_await _persist(services.store);
  const int total = int(ids.size());
  int done = 0;
  for (const QString& id : std::as_const(ids)) {
    co_await services.store->forgetSecrets(id);
    ++done;
    if (self && onForgotten) onForgotten(done, total);
  }
  co_return total;
}

QCoro::Task<bool> TransfersNotifier::serviceAnswers() {
  const QPointer<TransfersNotifier> self(this);
  co_await _built;
  if (!self || !_engine) co_return false;
  const std::shared_ptr<Engine> engine = _engine;
  try {
    co_await engine->api()->me();
  } catch (const ApiException&) {
    // Refused, but answered.
  } catch (...) {
    co_return false;
  }
  co_return true;
}

QCoro::Task<std::optional<QString>> TransfersNotifier::shareLink(QString id) {
  auto beginning = _begin(/*changes=*/false);
  const Services services = co_await beginning;
  const auto record = _s().byId(id);
  if (!record || record->link.isEmpty()) co_return std::nullopt;
  const std::optional<QString> key = co_await services.store->key(id);
  if (!key) co_return std::nullopt;
  co_return record->link + QStringLiteral("#k=") + *key;
}

QString TransfersNotifier::_friendly(std::exception_ptr error, std::optional<qint64> planLimit) {
  return failureOf(error, /*created=*/true, planLimit).sentence;
}

QCoro::Task<Failure> TransfersNotifier::_failure(std::shared_ptr<Engine> engine,
                                                 std::exception_ptr error, bool created) {
  bool tooLarge = false;
  try {
    std::rethrow_exception(error);
  } catch (const ApiException& e) {
    tooLarge = e.error() == u"too_large";
  } catch (...) {
  }
  std::optional<qint64> limit;
  if (tooLarge) {
    try {
      const PlanInfo plan = co_await engine->api()->me();
      limit = plan.maxBytes;
    } catch (...) {
      // Without the limit the sentence still says what went wrong.
    }
  }
  co_return failureOf(error, created, limit);
}

}  // namespace kavro
