#pragma once

#include "platform/FileDescriptor.h"

#include <QString>

#include <sys/stat.h>

namespace kvel {

// Owned by the current user and closed to group and others.
bool isOwnerOnly(const struct stat &status);

// An owner-only regular file with a single link: nobody else can read it, through
// this name or another.
bool isPrivateRegularFile(const struct stat &status);

// Opens a folder of the current user without following a symbolic link. With
// create a missing folder is made (its parents with default permissions) and the
// folder is set to exactly 0700; without, it must already be closed to others.
bool openPrivateFolder(const QString &folder, bool create, FileDescriptor &dir);

} // namespace kvel
