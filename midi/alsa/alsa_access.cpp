#include "midi/alsa/alsa_access.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace midi {

SequencerAccess CheckSequencerAccess(const char* path) {
    // Opening is the one true test (permissions, ACLs a desktop session grants,
    // security modules); it makes no sequencer client of its own that outlives it.
    const int fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return SequencerAccess::Open;
    }
    return errno == EACCES || errno == EPERM ? SequencerAccess::Denied : SequencerAccess::Absent;
}

}  // namespace midi
