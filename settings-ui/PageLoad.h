#pragma once

#include <utility>

namespace kvel {

// One page of a list on its way at a time. A change of the list heard meanwhile
// is not dropped: that page may have been read before it, or may never come, so
// the page on screen loads once more when the reply is in, once however many
// changes came.
class PageLoad {
public:
    bool isLoading() const { return m_loading; }

    // False, and nothing changes, while a page is on its way.
    bool start()
    {
        if (m_loading)
            return false;
        m_loading = true;
        m_owed = false;
        return true;
    }

    // The list changed: true when a page is on its way, which now owes one more
    // load; false when the caller acts on the change itself.
    bool oweReload()
    {
        m_owed = m_owed || m_loading;
        return m_loading;
    }

    // The reply is in: true when a reload is owed, for the caller to start now.
    bool finish()
    {
        m_loading = false;
        return std::exchange(m_owed, false);
    }

private:
    bool m_loading = false;
    bool m_owed = false;
};

} // namespace kvel
