#pragma once

#include <QByteArray>

#include <cstddef>

namespace kvel {

// Owns one POSIX file descriptor and closes it when it goes.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    ~FileDescriptor() { close(); }

    bool isValid() const { return m_fd >= 0; }
    int get() const { return m_fd; }
    void reset(int fd);
    // False when close reports an error (a late write failure on some file systems).
    bool close();

private:
    int m_fd = -1;
};

// Writes every byte, retrying short writes and interruptions.
bool writeAll(int fd, const void *data, std::size_t size);

// Creates a new 0600 file named prefix + random hexadecimal digits inside the folder
// dirFd, never through a symbolic link; gives the open file and the name it got.
bool createUniqueFile(int dirFd, const QByteArray &prefix, FileDescriptor &file, QByteArray &name);

} // namespace kvel
