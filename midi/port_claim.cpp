/*
 * Holds a port by binding a Unix socket to a name built from direction and key: the kernel refuses
 * a second bind of the same name, and that refusal is the whole lock. The descriptor in m_fd is
 * the claim; -1 means none. Take drops the old claim before trying the new one, so a failed Take
 * leaves nothing held, and moves hand the descriptor over so that one object closes it.
 */
#include "midi/port_claim.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

namespace midi {

PortClaim::~PortClaim() { Release(); }

PortClaim::PortClaim(PortClaim&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

PortClaim& PortClaim::operator=(PortClaim&& other) noexcept {
    if (this != &other) {
        Release();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

bool PortClaim::Take(const std::string& direction, const std::string& portKey) {
    Release();
    // The key, or its hash where it would not fit the socket address.
    std::string key = "trv-midi-port/" + direction + "/" + portKey;
    sockaddr_un address{};
    // The extra byte is the leading zero. With sun_path at 108 bytes on Linux and
    // "trv-midi-port/in/" taking 17, keys up to 90 characters are used whole.
    if (key.size() + 1 > sizeof address.sun_path) {
        uint64_t hash = 1469598103934665603ull;  // FNV-1a
        for (unsigned char c : portKey) hash = (hash ^ c) * 1099511628211ull;
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
        key = "trv-midi-port/" + direction + "/#" + hex;
    }
    address.sun_family = AF_UNIX;
    address.sun_path[0] = '\0';  // abstract namespace
    std::memcpy(address.sun_path + 1, key.data(), key.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // An abstract name is exactly as many bytes as the length says; passing the full structure
    // size would make the trailing zeros part of it.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + key.size());
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

void PortClaim::Release() {
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
    }
}

}  // namespace midi
