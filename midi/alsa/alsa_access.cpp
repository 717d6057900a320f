#include "midi/alsa/alsa_access.h"

#include <cerrno>

namespace midi {

SequencerAccess AccessFromOpenResult(int result) {
    switch (result) {
        case 0: return SequencerAccess::Open;
        case -EACCES:
        case -EPERM: return SequencerAccess::Denied;
        case -ENOMEM: return SequencerAccess::Full;  // the kernel's answer when no client is free
        default: return SequencerAccess::Absent;     // ENOENT, ENODEV: no sound support, no sequencer
    }
}

}  // namespace midi
