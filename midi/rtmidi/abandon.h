#pragma once
#include <memory>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace midi {

// An object given up for good: deleting it would wait on a JACK server that no
// longer answers. Leak checkers are told that this is on purpose.
template <typename T>
void Abandon(std::unique_ptr<T>& object) {
    T* kept = object.release();
#if defined(__SANITIZE_ADDRESS__)
    if (kept != nullptr) __lsan_ignore_object(kept);
#else
    (void)kept;
#endif
}

}  // namespace midi
