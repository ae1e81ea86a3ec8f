#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>

namespace kvel {

// Bytes of keys, tokens, passwords and community strings. Every buffer this class
// lets go of (on destruction, move assignment or growth) is zeroed first, so no
// stale copy of a secret stays behind in freed memory.
class SecureBytes {
public:
    SecureBytes() = default;
    SecureBytes(const char *data, std::size_t size);
    explicit SecureBytes(const QByteArray &bytes);
    SecureBytes(const SecureBytes &other);
    SecureBytes(SecureBytes &&other) noexcept;
    SecureBytes &operator=(const SecureBytes &other);
    SecureBytes &operator=(SecureBytes &&other) noexcept;
    ~SecureBytes();

    std::size_t size() const { return m_size; }
    bool isEmpty() const { return m_size == 0; }
    std::uint8_t *data() { return m_data; }
    const std::uint8_t *data() const { return m_data; }
    const char *constChar() const { return reinterpret_cast<const char *>(m_data); }

    void append(const void *bytes, std::size_t count);
    void append(const QByteArray &bytes) { append(bytes.constData(), std::size_t(bytes.size())); }
    // Grows (zero-filled) or shrinks; shrinking zeroes the dropped tail.
    void resize(std::size_t size);
    void clear();

    // A transient copy for APIs that need a QByteArray; wipe it with wipeBytes.
    QByteArray toByteArray() const;

    bool operator==(const SecureBytes &other) const;

private:
    void reserveExact(std::size_t capacity);
    void release();

    std::uint8_t *m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

// Overwrites a transient QByteArray copy of a secret with zeros.
void wipeBytes(QByteArray &bytes);

} // namespace kvel
