#pragma once
// The system's file picker for one file: no type filter, no start folder.

#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>

namespace kavro {

class FilePicker {
 public:
  virtual ~FilePicker() = default;
  // The path of the file the user chose, or absent when the picker was cancelled.
  virtual QCoro::Task<std::optional<QString>> pickFile() = 0;
};

}  // namespace kavro
