#include <vorel/thread/tss.hpp>

#include <vorel/thread/detail/assert.hpp>
#include <vorel/thread/exceptions.hpp>
#include <vorel/thread/mutex.hpp>
#include <vorel/thread/once.hpp>

#include <memory>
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

tss_data_t* tss_data = 0;  // the table; set once by init_tss_data, never freed
once_flag tss_data_once = VOREL_ONCE_INIT;

typedef vorel::mutex::scoped_lock table_lock;

// The key's destructor: runs in the ending thread, whose key value the POSIX
// library has already reset to null, so a handler that calls set makes a new
// array, which the POSIX library cleans up in a later round. noexcept because no
// exception can unwind through the POSIX library's exit path.
void cleanup_slots(void* p) noexcept {
    tss_slots* slots = static_cast<tss_slots*>(p);
    for (tss_slots::size_type i = 0; i < slots->size(); ++i) {
        table_lock lock(tss_data->mutex);
        (*tss_data->cleanup_handlers[i])((*slots)[i]);
        (*slots)[i] = 0;
    }
    delete slots;
}

void init_tss_data() {
    std::unique_ptr<tss_data_t> data(new tss_data_t);
    int res = pthread_key_create(&data->native_key, cleanup_slots);
    if (res == 0)
        tss_data = data.release();
}

tss_slots* get_slots(bool alloc) {
    tss_slots* slots = static_cast<tss_slots*>(pthread_getspecific(tss_data->native_key));
    if (slots == 0 && alloc) {
        std::unique_ptr<tss_slots> fresh(new tss_slots);
        int res = pthread_setspecific(tss_data->native_key, fresh.get());
        if (res != 0)
            return 0;
        slots = fresh.release();
    }
    return slots;
}

}  // namespace

tss::tss(function1<void, void*>* pcleanup) {
    if (pcleanup == 0 || pcleanup->empty())
        throw std::invalid_argument("tss: the clean-up handler is null or empty");
    init(pcleanup);
}

void tss::init(function1<void, void*>* pcleanup) {
    call_once(init_tss_data, tss_data_once);
    if (tss_data == 0)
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
    if (slots == 0 || m_slot >= slots->size())
        return 0;
    return (*slots)[m_slot];
}

void tss::set(void* value) {
    tss_slots* slots = get_slots(true);
    if (slots == 0)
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
    table_lock lock(tss_data->mutex);
    (*tss_data->cleanup_handlers[m_slot])(value);
}

}  // namespace detail
}  // namespace vorel
