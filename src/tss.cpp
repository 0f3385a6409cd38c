#include <vorel/thread/tss.hpp>

#include <vorel/thread/detail/assert.hpp>
#include <vorel/thread/exceptions.hpp>
#include <vorel/thread/mutex.hpp>
#include <vorel/thread/once.hpp>

#include "misuse.hpp"

#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include <pthread.h>

namespace vorel {
namespace detail {
namespace {

typedef std::vector<function1<void, void*>*> cleanup_handlers_t;
// A thread's values: entry i is its value of slot i.
typedef std::vector<void*> tss_slots;

struct tss_data_t {
    vorel::mutex mutex;                   // guards cleanup_handlers; held during every handler call
    cleanup_handlers_t cleanup_handlers;  // entry i is the handler of slot i; only ever appended
    pthread_key_t native_key;             // each thread's value is its tss_slots, or null
};

tss_data_t* tss_data = nullptr;  // the table; set once by init_tss_data, never freed
once_flag tss_data_once = VOREL_ONCE_INIT;

typedef vorel::mutex::scoped_lock table_lock;
typedef detail::thread::lock_ops<vorel::mutex> table_ops;

// The calling thread's key value, kept beside the key so that get reads it
// without asking the POSIX library: set together with the key value, and reset
// when the thread's array is cleaned up, which the POSIX library does after
// resetting the key value.
#if defined(__GNUC__)
__attribute__((tls_model("initial-exec")))
#endif
thread_local tss_slots* t_slots = nullptr;

// True while the calling thread runs a handler, and so holds the table's mutex.
thread_local bool t_in_handler = false;

// Marks the calling thread as running a handler for the length of one call.
class handler_call {
public:
    handler_call() { t_in_handler = true; }
    ~handler_call() { t_in_handler = false; }
    handler_call(const handler_call&) = delete;
    handler_call& operator=(const handler_call&) = delete;
};

// The table's mutex, taken by an operation that a handler must not call.
void check_not_in_handler(const char* what) {
#if VOREL_CHECKED
    if (t_in_handler)
        abort_on_misuse("tss", what);
#else
    (void)what;
#endif
}

// fork copies the table in whatever state another thread left it, mutex
// included, and the child has only the forking thread. So the forking thread
// holds the mutex across the fork, which waits for a handler running elsewhere to
// end; afterwards the parent releases it and the child makes it afresh. A handler
// that forks already holds the mutex, and nobody else can: it takes nothing. Nor
// does a fork before the table exists.
thread_local bool t_forked_holding = false;

void before_fork() {
    t_forked_holding = tss_data != nullptr && !t_in_handler;
    if (t_forked_holding)
        table_ops::lock(tss_data->mutex);
}

void after_fork_in_parent() {
    if (t_forked_holding)
        table_ops::unlock(tss_data->mutex);
}

// The child's one thread has a new native thread id, which an error-checking
// mutex (a checked build's) does not take for its holder's: the child makes the
// mutex afresh, free, instead of releasing it.
void after_fork_in_child() {
    if (!t_forked_holding)
        return;
    // A checked build's lock-order checker counts the old mutex as still held.
    VOREL_LOCK_ORDER(detail::thread::lock_order_released(&tss_data->mutex));
    new (&tss_data->mutex) vorel::mutex;
}

// The key's destructor: runs in the ending thread, whose key value the POSIX
// library has already reset to null, so a handler that calls set makes a new
// array, which the POSIX library cleans up in a later round. noexcept because no
// exception can unwind through the POSIX library's exit path.
void cleanup_slots(void* p) noexcept {
    tss_slots* slots = static_cast<tss_slots*>(p);
    if (t_slots == slots)
        t_slots = nullptr;
    for (tss_slots::size_type i = 0; i < slots->size(); ++i) {
        table_lock lock(tss_data->mutex);
        handler_call in_handler;
        (*tss_data->cleanup_handlers[i])((*slots)[i]);
        (*slots)[i] = nullptr;
    }
    delete slots;
}

// A fork in another thread runs the fork handlers as soon as they are registered,
// so the table is published first, and the handlers find it. Until they are
// registered, a fork needs no help: no slot exists yet, so nobody holds the
// table's mutex; the child's copy of tss_data_once is caught in progress, and
// the C library's once-control starts over in a child, so the child's first slot makes
// the child's own table.
void init_tss_data() {
    std::unique_ptr<tss_data_t> data(new tss_data_t);
    int res = pthread_key_create(&data->native_key, cleanup_slots);
    if (res != 0)
        return;
    tss_data = data.get();
    res = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    if (res != 0) {
        // Nothing has read the table, no handler of ours runs and no thread has a
        // value of the key yet: no slot exists.
        tss_data = nullptr;
        pthread_key_delete(data->native_key);
        return;
    }
    static_cast<void>(data.release());  // tss_data owns it from here on
}

tss_slots* get_slots(bool alloc) {
    tss_slots* slots = t_slots;
    if (slots == nullptr && alloc) {
        std::unique_ptr<tss_slots> fresh(new tss_slots);
        int res = pthread_setspecific(tss_data->native_key, fresh.get());
        if (res != 0)
            return nullptr;
        slots = fresh.release();
        t_slots = slots;
    }
    return slots;
}

}  // namespace

tss::tss(function1<void, void*>* pcleanup) {
    if (pcleanup == nullptr || pcleanup->empty())
        throw std::invalid_argument("tss: the clean-up handler is null or empty");
    init(pcleanup);
}

void tss::init(function1<void, void*>* pcleanup) {
    check_not_in_handler(
        "a clean-up handler made a new slot, which would wait for ever for the table's "
        "mutex that the handler's own thread holds");
    call_once(init_tss_data, tss_data_once);
    if (tss_data == nullptr)
        throw thread_resource_error();
    table_lock lock(tss_data->mutex);
    try {
        tss_data->cleanup_handlers.push_back(pcleanup);
        m_slot = static_cast<unsigned int>(tss_data->cleanup_handlers.size() - 1);
    } catch (...) {
        throw thread_resource_error();
    }
}

void* tss::get() const {
    tss_slots* slots = get_slots(false);
    if (slots == nullptr || m_slot >= slots->size())
        return nullptr;
    return (*slots)[m_slot];
}

void tss::set(void* value) {
    tss_slots* slots = get_slots(true);
    if (slots == nullptr)
        throw thread_resource_error();
    if (m_slot >= slots->size()) {
        try {
            slots->resize(m_slot + 1);
        } catch (...) {
            throw thread_resource_error();
        }
    }
    (*slots)[m_slot] = value;
}

void tss::cleanup(void* value) {
    check_not_in_handler(
        "a clean-up handler called cleanup, which would wait for ever for the table's "
        "mutex that the handler's own thread holds");
    table_lock lock(tss_data->mutex);
    handler_call in_handler;
    (*tss_data->cleanup_handlers[m_slot])(value);
}

}  // namespace detail
}  // namespace vorel
