#include "test_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testhttp {
namespace {

bool send_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error return; otherwise SIGPIPE could kill the test program.
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

bool send_all(int fd, const std::string& text) { return send_all(fd, text.data(), text.size()); }

int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        return fd;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return -1;
}

// Copies bytes both ways until one side closes.
void relay(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buffer[16384];
    for (;;) {
        // Thirty seconds without traffic from either side ends the relay, as does a poll error.
        if (::poll(fds, 2, 30000) <= 0) {
            return;
        }
        for (int i = 0; i < 2; ++i) {
            // Hang-ups and errors go on to recv as well, whose result then ends the relay.
            // Skipping them would make poll return at once, over and over.
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            const ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            if (got <= 0 || !send_all(fds[1 - i].fd, buffer, static_cast<size_t>(got))) {
                return;
            }
        }
    }
}

// The port of "host:port" (80 when none is given).
int port_of(const std::string& authority) {
    const size_t colon = authority.rfind(':');
    // A ']' after the last colon means that colon belongs to a bare IPv6 address: "[::1]" gives
    // 80, while "[::1]:8443" gives 8443.
    if (colon == std::string::npos || authority.find(']', colon) != std::string::npos) {
        return 80;
    }
    try {
        return std::stoi(authority.substr(colon + 1));
    } catch (const std::exception&) {
        return -1;
    }
}

}  // namespace

// login, listener and port are set before the acceptor thread starts and only read by the threads;
// stopping is atomic, and mutex guards the three vectors.
struct TestProxy::Impl {
    ProxyLogin login = ProxyLogin::None;
    int listener = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    mutable std::mutex mutex;
    std::vector<std::string> requests;
    std::vector<std::thread> workers;
    std::vector<int> open_fds;

    void track(int fd) {
        std::lock_guard lock(mutex);
        open_fds.push_back(fd);
    }

    void serve(int client) {
        std::string head;
        char buffer[4096];
        // The head may arrive in pieces, so the whole text is searched after each read. The size
        // is checked before reading, so head can pass 65536 by less than one buffer.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) {
                return;
            }
            head.append(buffer, static_cast<size_t>(got));
        }
        const size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) {
            return;
        }
        // Bytes read beyond the blank line, such as the start of a body. They must be sent on
        // separately, because relay sees only what arrives later.
        const std::string rest = head.substr(end + 4);
        const std::string line = head.substr(0, head.find("\r\n"));
        const size_t sp1 = line.find(' ');
        const size_t sp2 = line.rfind(' ');
        if (sp1 == std::string::npos || sp2 <= sp1) {
            return;
        }
        const std::string method = line.substr(0, sp1);
        const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        {
            std::lock_guard lock(mutex);
            // Recorded before the login check, so requests refused with 407 or 502 are listed too.
            requests.push_back(method + " " + target);
        }
        if (login == ProxyLogin::Required) {
            send_all(client,
                     "HTTP/1.1 407 Proxy Authentication Required\r\n"
                     "Proxy-Authenticate: Basic realm=\"veltrano test proxy\"\r\n"
                     "Content-Type: text/plain\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"
                     "login");
            return;
        }
        if (method == "CONNECT") {
            const int upstream = connect_loopback(port_of(target));
            if (upstream < 0) {
                send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
                return;
            }
            // Registered before relaying so that the destructor can shut it down and wake a worker
            // waiting in poll.
            track(upstream);
            if (send_all(client, "HTTP/1.1 200 Connection Established\r\n\r\n") &&
                (rest.empty() || send_all(upstream, rest))) {
                relay(client, upstream);
            }
            return;
        }
        // "GET http://host:port/path HTTP/1.1" goes to the server as "GET /path HTTP/1.1".
        const size_t scheme = target.find("://");
        if (scheme == std::string::npos) {
            send_all(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        const size_t path = target.find('/', scheme + 3);
        const std::string authority = target.substr(scheme + 3, path - (scheme + 3));
        const int upstream = connect_loopback(port_of(authority));
        if (upstream < 0) {
            send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        track(upstream);
        // line.substr(sp2) keeps its leading space, and the head is copied from the end of the
        // first line through the blank line, so the headers pass unchanged. Later requests on the
        // same connection are relayed as they come and are not recorded.
        const std::string forwarded =
            method + " " + (path == std::string::npos ? "/" : target.substr(path)) +
            line.substr(sp2) + head.substr(line.size(), end + 4 - line.size());
        if (send_all(upstream, forwarded) && (rest.empty() || send_all(upstream, rest))) {
            relay(client, upstream);
        }
    }

    void accept_loop() {
        while (!stopping) {
            const int client = ::accept(listener, nullptr, nullptr);
            if (client < 0) {
                if (stopping) {
                    return;
                }
                continue;
            }
            track(client);
            std::lock_guard lock(mutex);
            workers.emplace_back([this, client] {
                // The worker shuts the socket down but does not close it: the number is still in
                // open_fds, and once closed it could be reused for another socket that the
                // destructor would then hit.
                serve(client);
                ::shutdown(client, SHUT_RDWR);
            });
        }
    }
};

// The port is left at 0, so the system picks a free one and getsockname reads it back. If a step
// fails, the listener is closed by hand, as the destructor does not run for an object whose
// constructor throws.
TestProxy::TestProxy(ProxyLogin login) : impl_(std::make_unique<Impl>()) {
    impl_->login = login;
    impl_->listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (impl_->listener < 0 ||
        ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl_->listener, 64) != 0 ||
        ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (impl_->listener >= 0) {
            ::close(impl_->listener);
        }
        throw std::runtime_error("test proxy: cannot listen on 127.0.0.1");
    }
    impl_->port = ntohs(addr.sin_port);
    impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

TestProxy::~TestProxy() {
    // The flag is set before the shutdown so that the acceptor, woken by a failing accept, sees it
    // and leaves. Once it is joined, no new client or worker can be added.
    impl_->stopping = true;
    ::shutdown(impl_->listener, SHUT_RDWR);
    impl_->acceptor.join();
    ::close(impl_->listener);
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(impl_->mutex);
        for (const int fd : impl_->open_fds) {
            ::shutdown(fd, SHUT_RDWR);  // ends every relay still waiting
        }
        // The threads are moved out so that they can be joined without the lock, which a worker
        // may still need to record a request or track a socket.
        workers.swap(impl_->workers);
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    for (const int fd : impl_->open_fds) {
        ::close(fd);
    }
}

int TestProxy::port() const { return impl_->port; }

std::string TestProxy::address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::vector<std::string> TestProxy::requests() const {
    // Workers may still be appending, so the copy is made under the lock.
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

}  // namespace testhttp
