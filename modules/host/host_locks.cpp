// The two locks of the module interface: the per-namespace operations
// semaphore and the network configuration lock (rtnl).
#include <errno.h>
#include <stdlib.h>
#include <sys/random.h>

#include "modules/host/host_internal.h"

// Exclusive ownership of the shared_mutex: waits until no other thread holds it in either mode.
extern "C" void down_write(rw_semaphore *sem) {
    host_traced("down_write");
    sem->lock.lock();
}

extern "C" void up_write(rw_semaphore *sem) {
    host_traced("up_write");
    sem->lock.unlock();
}

extern "C" void rtnl_lock(void) {
    host_traced("rtnl_lock");
    // The thread-local flag catches a second lock by the same thread. Returning without locking
    // avoids deadlocking on the non-recursive mutex.
    if (host_holds_rtnl) {
        host_violation("rtnl_lock taken twice by one thread");
        return;
    }
    host->rtnl.lock();
    host_holds_rtnl = true;
}

extern "C" void rtnl_unlock(void) {
    host_traced("rtnl_unlock");
    if (!host_holds_rtnl) {
        host_violation("rtnl_unlock without rtnl_lock");
        return;
    }
    host_holds_rtnl = false;
    host->rtnl.unlock();
}

bool host_rtnl_is_held() {
    return host_holds_rtnl;
}

extern "C" int _cond_resched(void) {
    // Never yields; the 0 reports that no reschedule happened.
    host_traced("_cond_resched");
    return 0;
}

extern "C" void get_random_bytes(void *buf, size_t len) {
    host_traced("get_random_bytes");
    unsigned char *bytes = static_cast<unsigned char *>(buf);
    // getrandom may return fewer bytes than asked, so the loop moves past each partial read. Any
    // other failure aborts, because this function cannot report an error.
    while (len) {
        // the operating system's random source; interrupted calls retry
        const ssize_t got = getrandom(bytes, len, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            host_printk("get_random_bytes: the random source failed");
            abort();
        }
        bytes += got;
        len -= static_cast<size_t>(got);
    }
}
