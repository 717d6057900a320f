#pragma once
#include <string>

namespace midi {

// A claim on one MIDI port that every process on the machine sees, whoever runs
// it: while one process holds it, another's claim of the same port fails, as a
// second open of a port fails on the platform the port layer was written for.
// The kernel drops the claim with the process or its last descriptor (a socket in
// Linux's abstract namespace): it never goes stale and leaves nothing on disk.
class PortClaim {
public:
    PortClaim() = default;
    ~PortClaim();
    PortClaim(const PortClaim&) = delete;
    PortClaim& operator=(const PortClaim&) = delete;
    PortClaim(PortClaim&& other) noexcept;
    PortClaim& operator=(PortClaim&& other) noexcept;

    // `direction` "in" or "out", `key` what identifies the port to its backend
    // (its sequencer address, its server and name: see alsa/alsa_claim_key.h and jack/jack_claim_key.h). False
    // when someone else holds the port (or the claim cannot be made).
    bool Take(const std::string& direction, const std::string& key);
    void Release();
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

}  // namespace midi
