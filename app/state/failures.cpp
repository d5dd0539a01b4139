/*
 * Turns a caught exception into a failure kind with a sentence for the person, and a stored record
 * into the steps that can still help. failureOf sorts the exception by type, reading the storage's
 * own answer where there is one, then adjusts the result if the transfer was never created on the
 * service. nextSteps later works from the kind, so the kind chosen here decides whether the person
 * may resume, must send again or can do neither.
 */
#include "failures.h"

#include "display_format.h"
#include "errors.h"
#include "manifest.h"  // Json
#include "panel_client.h"
#include "secure_storage.h"
#include "sender.h"
#include "transfer_id.h"
#include "transfer_rows.h"

#include <QRegularExpression>
#include <QXmlStreamReader>

namespace kavro {

namespace failures {

QString noKey() {
  return QStringLiteral("Its key is no longer in the keychain. Send the file again as a new transfer.");
}
QString fileGone() {
  return QStringLiteral(
      "The source file has moved or been deleted; put it back where it was to resume.");
}
QString fileChanged() {
  return QStringLiteral(
      "The source file has changed since it was sent, so its parts no longer fit together. "
      "Send it again as a new transfer.");
}
QString noConnection() { return QStringLiteral("No connection. It will continue when you resume."); }
QString noConnectionBeforeCreated() {
  return QStringLiteral("No connection, so nothing was sent. Send the file again once you are online.");
}
// One next step: a smaller file (sending the same one again fails the same way).
QString tooLarge(std::optional<qint64> limit) {
  QString sentence = QStringLiteral("This file is larger than your plan allows");
  // The limit is optional because it may not be known; 2147483648 adds " (up to 2.00 GB per
  // transfer)".
  if (limit) sentence += QStringLiteral(" (up to %1 per transfer)").arg(fmtBytes(*limit));
  return sentence + QStringLiteral("; send a smaller one.");
}

}  // namespace failures

namespace {

// The storage's own code and words from its answer: S3 answers in XML
// (<Error><Code>…</Code><Message>…</Message></Error>), the reference service in JSON
// ({"error": …, "message": …}).
struct StorageAnswer {
  QString code;
  QString message;
};

// Looks at the first character to tell JSON from XML. A body that is empty or in neither form
// leaves both fields empty, and storeFailure then goes by the status alone.
StorageAnswer readAnswer(const QByteArray& body) {
  StorageAnswer answer;
  const QByteArray trimmed = body.trimmed();
  if (trimmed.startsWith('{')) {
    // With exceptions off, malformed JSON yields a discarded value, which is not an object and so
    // ends in an empty answer.
    const Json json = Json::parse(trimmed.constData(), trimmed.constData() + trimmed.size(),
                                  nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) return answer;
    // A field that is missing or not a string reads as empty, so get is never called on the wrong
    // type.
    const auto text = [&](const char* key) {
      auto it = json.find(key);
      return it != json.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                                 : QString();
    };
    answer.code = text("error");
    if (answer.code.isEmpty()) answer.code = text("code");
    answer.message = text("message");
  } else if (trimmed.startsWith('<')) {
    QXmlStreamReader xml(trimmed);
    // Broken XML ends the loop, and whatever was read before the break is kept.
    while (!xml.atEnd() && xml.readNext() != QXmlStreamReader::Invalid) {
      if (!xml.isStartElement()) continue;
      if (xml.name() == u"Code") answer.code = xml.readElementText();
      else if (xml.name() == u"Message") answer.message = xml.readElementText();
    }
  }
  // Line breaks and runs of spaces become single spaces, so the text fits inside one sentence.
  answer.message = answer.message.simplified();
  return answer;
}

// "part 3: …" → 3, from the store's message, which names the part first.
QString partOf(const StoreException& e) {
  static const QRegularExpression re(QStringLiteral("^part (\\d+):"));
  const auto m = re.match(e.message());
  return m.hasMatch() ? m.captured(1) : QString();
}

// The order of the tests matters. A code or status that says the upload is gone comes first,
// because resuming cannot help then; the refusals after it can all be resumed. The storage's own
// message is quoted only when no known code or status gave a better sentence, and the bare status
// only when there is no message.
Failure storeFailure(const StoreException& e) {
  const QString part = partOf(e);
  const QString which = part.isEmpty() ? QStringLiteral("a part") : QStringLiteral("part ") + part;
  const StorageAnswer answer = readAnswer(e.body());
  // Either sign is enough: the code NoSuchUpload counts whatever the status, and a 404 counts
  // without a readable body.
  if (answer.code == u"NoSuchUpload" || answer.code == u"no_such_upload" || e.status() == 404)
    return {FailureKind::uploadGone,
            QStringLiteral("The service no longer has this upload (it expired or was revoked). "
                           "Send the file again as a new transfer.")};
  if (answer.code == u"SignatureDoesNotMatch" || answer.code == u"AccessDenied" ||
      answer.code == u"ExpiredToken" || e.status() == 403)
    return {FailureKind::refused,
            QStringLiteral("The storage service did not accept the upload address of %1. "
                           "Resume to ask for a new one.")
                .arg(which)};
  if (answer.code == u"SlowDown" || e.status() == 429 || e.status() == 503)
    return {FailureKind::refused,
            QStringLiteral("The storage service is busy and did not take %1. Resume in a "
                           "minute to try again.")
                .arg(which)};
  if (!answer.message.isEmpty()) {
    QString words = answer.message;
    // The full stop separates the quoted words from what follows: "Disk full" for part 3 gives
    // "did not take part 3: Disk full. Resume to try again."
    if (!words.endsWith(u'.')) words += u'.';
    // Both texts go into one arg call, which replaces the markers in a single pass; with chained
    // calls, a "%2" inside the first text would be replaced as well.
    return {FailureKind::refused,
            QStringLiteral("The storage service did not take %1: %2 Resume to try again.")
                .arg(which, words)};
  }
  if (e.status() > 0)
    return {FailureKind::refused,
            QStringLiteral("The storage service did not take %1 (it answered %2). Resume to try "
                           "again.")
                .arg(which)
                .arg(e.status())};
  return {FailureKind::refused,
          QStringLiteral("The storage service did not take %1. Resume to try again.").arg(which)};
}

// Rethrows the stored exception so that the catch clauses can sort it by type. They are tried from
// top to bottom, so a specific type must stand above its bases, and std::exception comes after all
// the named ones. planLimit is used only for the sentence about a file that is too large.
Failure anyFailure(std::exception_ptr error, std::optional<qint64> planLimit) {
  const auto ours = [](const std::exception& e) { return QString::fromUtf8(e.what()); };
  // Rethrowing a null pointer is undefined, so it is answered before the try.
  if (!error) return {FailureKind::other, QStringLiteral("Something went wrong.")};
  try {
    std::rethrow_exception(error);
  } catch (const KnownFailure& e) {
    return e.failure();
  } catch (const ApiException& e) {
    if (e.error() == u"too_large") return {FailureKind::planLimit, failures::tooLarge(planLimit)};
    if (e.error() == u"too_many_active")
      return {FailureKind::refused,
              QStringLiteral(
                  "Too many of your links are active. Revoke one, or wait for one to expire.")};
    if (e.error() == u"rate_limited")
      return {FailureKind::refused, QStringLiteral("Too many requests \u2014 try again in a minute.")};
    if (e.error() == u"unauthorized")
      return {FailureKind::refused, QStringLiteral("Sign in again in Settings.")};
    // The status is tested too, so a 404 with a different error code still counts as gone.
    if (e.error() == u"not_found" || e.status() == 404)
      return {FailureKind::uploadGone,
              QStringLiteral("The service no longer has this transfer (it expired or was "
                             "revoked). Send the file again as a new transfer.")};
    // An answer that was no JSON (a proxy's page, say) carries its raw body as message.
    if (e.error() == u"bad_response")
      return {FailureKind::refused,
              QStringLiteral("The service gave an answer this program cannot read (%1).")
                  .arg(e.status())};
    // An error code not handled above keeps the service's own message, and the kind still allows a
    // resume.
    if (!e.message().isEmpty()) return {FailureKind::refused, e.message()};
    return {FailureKind::refused,
            QStringLiteral("The server refused the request (%1).").arg(e.status())};
  } catch (const NetworkError&) {
    return {FailureKind::connection, failures::noConnection()};
  } catch (const StoreException& e) {
    // A part that found no service after its retries is a lost connection too, and the
    // person needs the sentence that says what to do, not the part's technical text.
    if (e.cause() && holds<NetworkError>(e.cause()))
      return {FailureKind::connection, failures::noConnection()};
    // A part that failed because the API refused a request gets the same sentence as a direct
    // refusal: a cause of rate_limited gives "Too many requests" rather than a text about storage.
    if (e.cause() && holds<ApiException>(e.cause())) return anyFailure(e.cause(), planLimit);
    return storeFailure(e);
  } catch (const FileError& e) {
    // The source file's own read errors carry the system's words; the rest (the data
    // folder) are whole sentences already.
    if (e.osMessage().empty()) return {FailureKind::other, ours(e)};
    return {FailureKind::fileError,
            QStringLiteral("Could not read the file: ") + QString::fromStdString(e.osMessage())};
  } catch (const TransferFormatException& e) {
    return {FailureKind::other,
            QStringLiteral("The saved upload state of this transfer was written by a newer "
                           "version (%1) and cannot be read here.")
                .arg(e.message())};
  } catch (const CancelledException&) {
    return {FailureKind::other, QStringLiteral("Stopped before it finished.")};
  } catch (const StateError& e) {
    // The sender tells this failure by its constant alone; the same symbol on both sides.
    if (std::string_view(e.what()) == Sender::kFileChangedWhileSent)
      return {FailureKind::fileChanged, ours(e)};
    // Other state errors keep their own words and the kind other, which can be resumed, unlike a
    // changed file.
    return {FailureKind::other, ours(e)};
  } catch (const OriginError& e) {
    return {FailureKind::other, ours(e)};
  } catch (const SecureStorageError& e) {
    return {FailureKind::other, ours(e)};
  } catch (const PanelException& e) {
    return {FailureKind::other, e.message()};
  } catch (const std::invalid_argument& e) {
    // Caught apart from std::exception so that its text appears without "Something went wrong:" in
    // front.
    return {FailureKind::other, ours(e)};
  } catch (const std::exception& e) {
    return {FailureKind::other, QStringLiteral("Something went wrong: ") + ours(e)};
  } catch (...) {
  }
  // Reached when the thrown object is not derived from std::exception.
  return {FailureKind::other, QStringLiteral("Something went wrong.")};
}

}  // namespace

// created says whether the service had already made the transfer when the error came. If not, the
// kind becomes notCreated, for which nextSteps offers sending again. A plan limit keeps its kind
// even then, since sending the same file again would meet the same limit.
Failure failureOf(std::exception_ptr error, bool created, std::optional<qint64> planLimit) {
  Failure f = anyFailure(error, planLimit);
  if (created || f.kind == FailureKind::planLimit) return f;
  // Nothing exists on the service to resume.
  if (f.kind == FailureKind::connection) f.sentence = failures::noConnectionBeforeCreated();
  // Must follow the test for a lost connection, which still needs the first kind. The sentences of
  // other failures stay as they are.
  f.kind = FailureKind::notCreated;
  return f;
}

NextSteps nextSteps(const TransferRecord& r, const Timestamp& now) {
  NextSteps steps;
  if (!r.canResume(now)) return steps;
  if (r.status == TransferStatus::paused) {
    // A temporary id marks a transfer the service never made, so exactly one of the two steps is
    // set.
    steps.resume = !isTemporaryId(r.id);
    steps.sendAgain = isTemporaryId(r.id);
    return steps;
  }
  // A record without a stored kind is judged by its error sentence; with neither, it counts as
  // other and can be resumed.
  const FailureKind kind = r.failure.value_or(
      r.error ? failureFromOldSentence(r.id, *r.error) : FailureKind::other);
  // There is no default case, so a new kind gets no step until it is listed here.
  switch (kind) {
    case FailureKind::connection:
      // The only place that sets retriesByItself, which waitingForConnection uses to pick the
      // records resumed or offered when the connection returns.
      steps.resume = steps.retriesByItself = true;
      break;
    case FailureKind::fileMissing:
    case FailureKind::fileError:
    case FailureKind::refused:
    case FailureKind::other:
      steps.resume = true;
      break;
    case FailureKind::notCreated:
    case FailureKind::fileChanged:
    case FailureKind::keyGone:
    case FailureKind::uploadGone:
      steps.sendAgain = true;
      break;
    // Neither step is set: both would send the same file into the same limit.
    case FailureKind::planLimit:
      break;
  }
  // Nothing of a transfer the service never made can be resumed, whatever stopped it.
  if (isTemporaryId(r.id) && steps.resume) {
    // Both flags are cleared together; if retriesByItself stayed set, the return of the connection
    // would try to resume a transfer the service does not know.
    steps.resume = steps.retriesByItself = false;
    steps.sendAgain = true;
  }
  return steps;
}

}  // namespace kavro
