#pragma once
// Blocking file operations of the data folder, each failing with FileError carrying the
// operating system's reason. Run them off the event loop (offLoop).

#include <QByteArray>
#include <QString>

#include <optional>

namespace kavro {

// The whole file, or absent when it does not exist.
std::optional<QByteArray> readFileIfExists(const QString& path);

// Replaces path atomically: the data goes to path + ".tmp", is flushed to the disk, and the
// temporary file is renamed over path. A failure leaves the previous file intact (and at
// worst a stale .tmp, which the next write replaces). Two writes of one path must not
// run at the same time: they share the temporary name. The file is readable by its owner
// only (0600) before any data reaches it, whatever the umask.
void writeFileAtomically(const QString& path, const QByteArray& data);

// Deletes path if it exists.
void removeFileIfExists(const QString& path);

// Renames from onto to, replacing to.
void renameFile(const QString& from, const QString& to);

// Creates the directory and its missing parents, each open to its owner only (0700); an
// existing directory is no error. Then takes group and other access away from the
// directory itself, whatever made it, and from the plain files directly in it (their
// names, paths and upload ids are nobody else's business). Failing to close the directory
// is an error; a file that cannot be changed (not ours) is left as it is, since the closed
// directory already keeps others out.
void makePrivateDirectory(const QString& path);

}  // namespace kavro
