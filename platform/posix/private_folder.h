#pragma once
#include <sys/types.h>

#include <string>

namespace platform {

// Folders that only this process's effective user controls, opened so that a
// link planted on the way can redirect nothing: every path component is opened
// with O_NOFOLLOW, and each folder's owner and mode are checked on the opened
// descriptor itself. Each returns a descriptor (the caller closes it) or -1.

// An absolute path, one component at a time, following no link.
int OpenDirectoryNoLinks(const std::string& path);

// The folder `name` in `parent`, made with mode 0700 when missing (unless not
// `make`: then -1 with errno ENOENT): a directory (not a link) owned by the
// effective user, with none of the `forbidden` mode bits.
int OpenOwnFolder(int parent, const char* name, mode_t forbidden, bool make = true);

// HOME/.cache/trv-updater: HOME and .cache owned by the effective user and not
// writable by group or others, trv-updater closed to them altogether.
int OpenCacheLockFolder(const std::string& home);

// An absolute path, reached without links, whose last folder belongs to the
// effective user and has none of the `forbidden` mode bits.
int OpenOwnPath(const std::string& path, mode_t forbidden);

// HOME/.local/state/trv-updater, the same care as the cache lock folder (the
// state folder of the XDG base directories, where it is not set).
int OpenStateFolder(const std::string& home, bool make = true);

// The effective user's home folder from the password database (not $HOME, which
// `sudo -E` and `su -m` carry over from the calling user); empty if none.
std::string EffectiveUserHome();

}  // namespace platform
