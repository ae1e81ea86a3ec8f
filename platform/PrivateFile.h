#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace kvel {

// Replaces filePath with data in one step: a 0600 temporary file in the same folder,
// flushed and renamed over the target, so readers see the old or the new bytes and
// nothing else may read them. The folder is created when missing (the parents with
// default permissions), must be owned by the current user and is set to 0700. A
// symbolic link as the folder, or anything but a regular file as the target, refuses
// the write.
bool writePrivateFile(const QString &filePath, QByteArrayView data);

// The same inside a folder already open as dirFd: the entry name becomes a 0600 file
// holding data, written beside it and renamed over it. Anything at the name but a
// regular file (a symbolic link, FIFO, device node or folder) refuses the write; nothing
// is ever written through a link.
bool replaceFileAt(int dirFd, const QByteArray &name, QByteArrayView data);

// The whole of a regular file of at most maxBytes, opened without following a
// symbolic link. Nothing when the file is missing, is not a regular file, is larger
// or cannot be read.
std::optional<QByteArray> readBoundedFile(const QString &filePath, qsizetype maxBytes);

} // namespace kvel
