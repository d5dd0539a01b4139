#pragma once
// Which parts of an upload the object storage already holds, and their ETags: enough to
// continue an upload after a pause or a restart and to complete it. Holds no secret.
//
// On disk: {"v":1,"id":…,"uploadId":…,"done":{"<index>":"<etag>",…},"onePass":{…}},
// compact, members in this order; "uploadId" left out when absent; "done" in the order the
// parts finished; "onePass" only for a one-pass send: {"created":<s>,"modifiedMs":<ms>}.

#include "manifest.h"
#include "part_map.h"

#include <QString>

#include <optional>

namespace kavro {

// What a one-pass send's final description is sealed from besides the file itself, kept so
// that a resumed send seals exactly the same bytes (its nonce is fixed): the description's
// time; and the file's modification time when the send began, which every later read of the
// file must find again.
struct OnePassStart {
  qint64 created = 0;     // whole UTC seconds since the epoch
  qint64 modifiedMs = 0;  // ms since the epoch
  bool operator==(const OnePassStart&) const = default;
};

// Changes only through its done map, which the sender fills in place while it uploads.
class UploadState {
 public:
  UploadState(QString id, std::optional<QString> uploadId, PartMap done = {})
      : done(std::move(done)), _id(std::move(id)), _uploadId(std::move(uploadId)) {}

  // The transfer id text; also the transfer's id on the server.
  const QString& id() const { return _id; }
  // The object storage's multipart upload id.
  const std::optional<QString>& uploadId() const { return _uploadId; }

  PartMap done;  // part index (from 0) → ETag exactly as stored, in finishing order
  std::optional<OnePassStart> onePass;  // set for a one-pass send

  Json toJson() const;
  QString encode() const;
  // TypeError for text that is not a JSON object or a member of the wrong type;
  // TransferFormatException "upload state v<v>" unless "v" is 1 (checked before the rest);
  // FormatError for a "done" member whose name is not a decimal integer.
  static UploadState decode(const QString& text);

 private:
  QString _id;
  std::optional<QString> _uploadId;
};

}  // namespace kavro
