// Wrong programs, one per VOREL_WRONG_<case> macro: each must fail to build under
// clang's -Wthread-safety -Werror with the diagnostic its ctest entry names, and
// build without a warning under g++, where the annotations vanish.
#include <vorel/thread/annotations.hpp>
#include <vorel/thread/mutex.hpp>
#include <vorel/thread/read_write_mutex.hpp>

namespace {

struct counter {
    vorel::mutex mutex;
    int value VOREL_GUARDED_BY(mutex) = 0;
};

struct table {
    vorel::read_write_mutex mutex{vorel::read_write_scheduling_policy::reader_priority};
    int entry VOREL_GUARDED_BY(mutex) = 0;
};

#if defined(VOREL_WRONG_unguarded_read)
int wrong(counter& c, table&, bool) {
    return c.value;
}
#elif defined(VOREL_WRONG_write_under_read_lock)
int wrong(counter&, table& t, bool) {
    vorel::read_write_mutex::scoped_read_lock lock(t.mutex);
    t.entry = 1;
    return 0;
}
#elif defined(VOREL_WRONG_write_after_demote)
int wrong(counter&, table& t, bool) {
    vorel::read_write_mutex::scoped_read_write_lock lock(t.mutex, vorel::read_write_lock_state::read_locked);
    lock.promote();
    t.entry = 1;
    lock.demote();
    t.entry = 1;
    return 0;
}
#elif defined(VOREL_WRONG_missing_unlock_on_one_path)
// Promises to give the lock up, but keeps it when `early` is false.
void finish(vorel::mutex::scoped_lock& lock, bool early) VOREL_RELEASE(lock) {
    if (early)
        lock.unlock();
}
int wrong(counter& c, table&, bool early) {
    vorel::mutex::scoped_lock lock(c.mutex);
    ++c.value;
    finish(lock, early);
    return 0;
}
#elif defined(VOREL_WRONG_lock_taken_twice)
int wrong(counter& c, table&, bool) {
    vorel::mutex::scoped_lock first(c.mutex);
    vorel::mutex::scoped_lock second(c.mutex);
    return c.value;
}
#elif defined(VOREL_WRONG_read_after_failed_try)
int wrong(counter&, table& t, bool) {
    vorel::try_read_write_mutex m(vorel::read_write_scheduling_policy::writer_priority);
    vorel::try_read_write_mutex::scoped_try_read_lock lock(m, false);
    lock.unlock();
    if (!lock.try_lock())
        return t.entry;
    return 0;
}
#else
#error "define one VOREL_WRONG_<case>"
#endif

}  // namespace

int main(int argc, char**) {
    counter c;
    table t;
    return wrong(c, t, argc > 1);
}
