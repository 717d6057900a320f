/*
 * Gives a running copy its number by trying lock names in ascending order until one can be
 * created.
 */
#include "app/instance_number.h"

#include "res/strings.h"

std::string InstanceName(int instance) {
    return instance == 1 ? std::string(texts::kInstanceName) : FormatText(texts::kInstanceNameFormat, instance);
}

int ReserveInstanceNumber(platform::InstanceLock& held) {
    for (int n = 1; n <= kMaxInstances; ++n) {
        platform::InstanceLock lock;
        const platform::InstanceLock::Result result = lock.Create(InstanceName(n));
        if (result == platform::InstanceLock::Result::NoPrivateFolder) return kNoLockFolder;
        if (result == platform::InstanceLock::Result::Created) {
            // Moving the lock out lets it outlive the local, which is destroyed on return.
            held = std::move(lock);
            return n;
        }
    }
    return 0;
}
