#pragma once

// A UDP relay on loopback that holds every datagram for a fixed time in each
// direction: an emulated network round trip between a client and an agent.
// Answers go back to the client address that sent last (benchmarks run one
// client at a time). Runs on a thread of its own, waiting in ppoll().

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <thread>
#include <vector>

class DelayRelay {
public:
    DelayRelay(std::uint16_t agentPort, std::chrono::microseconds oneWay) : m_oneWay(oneWay)
    {
        m_agent = loopback(agentPort);
        m_front = bound();
        m_back = bound();
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(m_front, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { run(); });
    }

    ~DelayRelay()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_front);
        ::close(m_back);
    }

    DelayRelay(const DelayRelay &) = delete;
    DelayRelay &operator=(const DelayRelay &) = delete;

    std::uint16_t port() const { return m_port; }

private:
    using Clock = std::chrono::steady_clock;
    struct Held {
        Clock::time_point due;
        int socket;
        sockaddr_in to;
        std::vector<char> bytes;
    };

    static sockaddr_in loopback(std::uint16_t port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    static int bound()
    {
        const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
        const sockaddr_in address = loopback(0);
        ::bind(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address);
        return socket;
    }

    // Takes one datagram from `from` and holds it for `to` (through `via`).
    void take(int from, int via, const sockaddr_in *to)
    {
        Held held{Clock::now() + m_oneWay, via, {}, std::vector<char>(65536)};
        sockaddr_in sender{};
        socklen_t length = sizeof sender;
        const ssize_t size =
            ::recvfrom(from, held.bytes.data(), held.bytes.size(), 0, reinterpret_cast<sockaddr *>(&sender), &length);
        if (size < 0)
            return;
        held.bytes.resize(std::size_t(size));
        if (to == nullptr)
            m_client = sender;
        held.to = to == nullptr ? m_agent : *to;
        m_held.push_back(std::move(held));  // one fixed delay: arrival order is due order
    }

    void run()
    {
        while (!m_stop) {
            Clock::duration wait = std::chrono::milliseconds(5);
            const Clock::time_point now = Clock::now();
            while (!m_held.empty() && m_held.front().due <= now) {
                const Held &held = m_held.front();
                ::sendto(held.socket, held.bytes.data(), held.bytes.size(), 0,
                         reinterpret_cast<const sockaddr *>(&held.to), sizeof held.to);
                m_held.pop_front();
            }
            if (!m_held.empty())
                wait = std::min(wait, m_held.front().due - now);
            const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
            const timespec timeout{time_t(nanoseconds / 1000000000), long(nanoseconds % 1000000000)};
            pollfd sockets[2] = {{m_front, POLLIN, 0}, {m_back, POLLIN, 0}};
            if (::ppoll(sockets, 2, &timeout, nullptr) <= 0)
                continue;
            if (sockets[0].revents & POLLIN)
                take(m_front, m_back, nullptr);
            if (sockets[1].revents & POLLIN)
                take(m_back, m_front, &m_client);
        }
    }

    std::chrono::microseconds m_oneWay;
    sockaddr_in m_agent{};
    sockaddr_in m_client{};
    int m_front = -1;
    int m_back = -1;
    std::uint16_t m_port = 0;
    std::deque<Held> m_held;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
