#pragma once

// What the front ends say when the system keeps them from working: the window
// and trv-update use these texts.
namespace access_texts {

constexpr const char* kNoLockFolder =
    "No private folder for the lock files: neither $XDG_RUNTIME_DIR/trv-updater nor ~/.cache/trv-updater (in "
    "this user's home) is a folder that only this user owns and may write. Start the updater in this user's own "
    "login or desktop session.";

constexpr const char* kMidiAccessDenied =
    "The MIDI system is there, but this user may not open it (/dev/snd/seq: permission denied). Add the user to "
    "the \"audio\" group and log in again, or start the updater from a desktop session.";

// The window's status field holds one line of about 55 characters, which
// these fit whole; the long texts go in its tooltip.
constexpr const char* kMidiAccessDeniedShort = "No access to /dev/snd/seq: join the \"audio\" group.";

// The sequencer is there, but its 64 user clients are all taken by other
// programs (snd_seq_open answered ENOMEM): this program has none to list or
// open a port with.
constexpr const char* kSequencerFull =
    "The MIDI system is there, but the ALSA sequencer has no client left for this program (/dev/snd/seq: all 64 "
    "are taken by other programs). Close a program that uses MIDI, then start the updater again.";

constexpr const char* kSequencerFullShort = "No free MIDI client: close a MIDI program, restart.";

// The device was found, but its port is the system's only MIDI output: a single
// output port is taken for the system's own synthesizer (always there on the
// original platform) and is never used.
constexpr const char* kLoneOutput =
    "The device was found, but its port is the only MIDI output port, which the updater takes for the system's "
    "own synthesizer and never uses. Start another program with a MIDI port (under JACK, a bridge such as "
    "a2jmidid), then press \"Rescan Device\".";

constexpr const char* kLoneOutputShort = "Only MIDI output: add another port, then Rescan Device.";

}  // namespace access_texts
