/*
 * Packs the call into a struct on the caller's stack, passes its address to a new thread and joins
 * that thread before reading the result. The join also keeps the struct alive while the thread
 * uses it.
 */
#include "platform/big_stack.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>

namespace {

struct Call {
    int (*fn)(int, char**);
    int argc;
    char** argv;
    int result;
};

void* trampoline(void* p) {
    Call* c = static_cast<Call*>(p);
    c->result = c->fn(c->argc, c->argv);
    return nullptr;
}

}  // namespace

int platform_run_with_big_stack(int (*fn)(int, char**), int argc, char** argv, size_t stack_bytes) {
    Call call{fn, argc, argv, 0};
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        rc = pthread_attr_setstacksize(&attr, stack_bytes);
        pthread_t th;
        if (rc == 0) rc = pthread_create(&th, &attr, trampoline, &call);
        pthread_attr_destroy(&attr);
        if (rc == 0) {
            pthread_join(th, nullptr);
            return call.result;
        }
    }
    // The pthread calls return their error code rather than setting errno, so strerror gets rc.
    std::fprintf(stderr, "kelvane: cannot start a thread with a %zu MiB stack (%s); running on the default stack\n",
                 stack_bytes >> 20, std::strerror(rc));
    std::fflush(stderr);
    return fn(argc, argv);
}
