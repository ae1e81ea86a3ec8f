/*
 * Holds secret bytes in a raw buffer from operator new that it alone owns. Growth copies into a
 * new buffer and then zeroes and frees the old one. Shrinking zeroes the dropped tail. Equality
 * compares contents in constant time with CRYPTO_memcmp.
 */
#include "core/SecureBytes.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace kvel {

SecureBytes::SecureBytes(const char *data, std::size_t size)
{
    append(data, size);
}

SecureBytes::SecureBytes(const QByteArray &bytes)
{
    append(bytes);
}

SecureBytes::SecureBytes(const SecureBytes &other)
{
    append(other.m_data, other.m_size);
}

SecureBytes::SecureBytes(SecureBytes &&other) noexcept
    : m_data(std::exchange(other.m_data, nullptr))
    , m_size(std::exchange(other.m_size, 0))
    , m_capacity(std::exchange(other.m_capacity, 0))
{
}

// Copies first and then moves the copy in, so a failed allocation leaves *this unchanged.
SecureBytes &SecureBytes::operator=(const SecureBytes &other)
{
    if (this != &other) {
        SecureBytes copy(other);
        *this = std::move(copy);
    }
    return *this;
}

SecureBytes &SecureBytes::operator=(SecureBytes &&other) noexcept
{
    // Without this check, release() would wipe and free the buffer that is about to be taken over.
    if (this == &other)
        return *this;
    release();
    m_data = std::exchange(other.m_data, nullptr);
    m_size = std::exchange(other.m_size, 0);
    m_capacity = std::exchange(other.m_capacity, 0);
    return *this;
}

SecureBytes::~SecureBytes()
{
    release();
}

void SecureBytes::release()
{
    if (m_data) {
        // The whole allocation, not only the used part: a shrink may have left bytes there.
        OPENSSL_cleanse(m_data, m_capacity);
        ::operator delete(m_data);
    }
    m_data = nullptr;
    m_size = 0;
    m_capacity = 0;
}

// Allocates the new buffer before the old one is released, so bad_alloc leaves the contents
// intact. The old buffer is zeroed on release.
void SecureBytes::reserveExact(std::size_t capacity)
{
    auto *fresh = static_cast<std::uint8_t *>(::operator new(capacity));
    if (m_size)
        std::memcpy(fresh, m_data, m_size);
    const std::size_t size = m_size;
    release();
    m_data = fresh;
    m_size = size;
    m_capacity = capacity;
}

void SecureBytes::append(const void *bytes, std::size_t count)
{
    if (count == 0)
        return;
    if (m_size + count > m_capacity)
        reserveExact(std::max(m_size + count, m_capacity * 2));
    std::memcpy(m_data + m_size, bytes, count);
    m_size += count;
}

void SecureBytes::resize(std::size_t size)
{
    // Growth by resize reserves exactly the requested size, without doubling.
    if (size > m_capacity)
        reserveExact(size);
    if (size > m_size)
        std::memset(m_data + m_size, 0, size - m_size);
    else if (size < m_size)
        OPENSSL_cleanse(m_data + size, m_size - size);
    m_size = size;
}

void SecureBytes::clear()
{
    release();
}

QByteArray SecureBytes::toByteArray() const
{
    return QByteArray(constChar(), qsizetype(m_size));
}

bool SecureBytes::operator==(const SecureBytes &other) const
{
    // Only the lengths are compared openly. Two empty values are equal without touching their null
    // pointers.
    return m_size == other.m_size && (m_size == 0 || CRYPTO_memcmp(m_data, other.m_data, m_size) == 0);
}

void wipeBytes(QByteArray &bytes)
{
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), std::size_t(bytes.size()));
}

} // namespace kvel
