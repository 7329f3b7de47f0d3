// Runs a piece of code on a thread of its own with a small stack, so that a walk that takes a call
// per level shows as a crash. Sanitizer builds spend several times the stack per call, so they get
// more room; the plain build is the one that shows what the library needs.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t small_stack_size = 4 * 1024 * 1024;
#else
inline constexpr std::size_t small_stack_size = 128 * 1024;
#endif

// False when the thread could not be made.
inline bool on_small_stack(const std::function<void()>& f, std::size_t size = small_stack_size) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return false;
    }
    pthread_attr_setstacksize(&attr, size);
    pthread_t thread;
    auto body = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    const bool made =
        pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&f)) == 0;
    pthread_attr_destroy(&attr);
    if (made) {
        pthread_join(thread, nullptr);
    }
    return made;
}
