#pragma once
#include <string>

#include "platform/instance_lock.h"

constexpr int kMaxInstances = 20;
// ReserveInstanceNumber's answer when there is no private folder for the lock
// files (Linux): no number can be taken, and that is not "too many copies".
constexpr int kNoLockFolder = -1;

// "MERQ TRV-62 System v1.10 Updater", or with " (n)" from 2 on: the caption of
// copy n and the name of its lock.
std::string InstanceName(int instance);

// Takes the first free instance number from 1 to 20 by creating its named lock,
// which `held` keeps until the process ends. A name another process holds, or
// one that cannot be created, is skipped. Returns 0 when all 20 are taken, and
// kNoLockFolder when the lock files have no private folder.
int ReserveInstanceNumber(platform::InstanceLock& held);
