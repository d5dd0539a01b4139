#pragma once
// Files a download creates and continues in folders other users may write (a shared
// download folder, /tmp): nothing is opened through a name someone else could have
// planted, and only a file this user alone can change is ever continued.

#include <QString>

namespace kavro {

// Whether anything is at path, a link that points nowhere included.
bool pathTaken(const QString& path);

// Whether fd is a regular file of this user, with one link, that neither its group nor
// others may write.
bool isOwnFile(int fd);

// Opens an existing path with flags (O_NOFOLLOW and O_CLOEXEC added) and keeps it only when
// isOwnFile: the descriptor, or -1 with errno set (EPERM for a file of another kind).
int openOwnFile(const QString& path, int flags);

// Creates path, which must not exist yet (no link is followed), for reading and writing
// with mode (less the umask): the descriptor, or -1 with errno set.
int createOwnFile(const QString& path, int mode);

}  // namespace kavro
