// A UDP socket bound to 127.0.0.1:port for the tests that check what is sent to an address
// (board commands, re-streams, metadata, relayed datagrams). Closed by the destructor.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace qvtest {

struct UdpListener {
    explicit UdpListener(int port) {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = bind(fd, (sockaddr *)&a, sizeof(a)) == 0;
    }
    ~UdpListener() { close(fd); }
    UdpListener(const UdpListener &) = delete;
    UdpListener &operator=(const UdpListener &) = delete;

    // One datagram within timeout_ms; empty when none came.
    std::vector<unsigned char> receive(int timeout_ms) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1)
            return {};
        unsigned char buf[65536];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        return n > 0 ? std::vector<unsigned char>(buf, buf + n) : std::vector<unsigned char>{};
    }
    // Appends every datagram already waiting to *out.
    void drain(std::string *out) {
        for (std::vector<unsigned char> d = receive(0); !d.empty(); d = receive(0))
            out->append(d.begin(), d.end());
    }

    int fd;
    bool bound;
};

} // namespace qvtest
