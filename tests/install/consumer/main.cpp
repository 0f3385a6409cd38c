#include <vorel/thread/barrier.hpp>
#include <vorel/thread/condition.hpp>
#include <vorel/thread/mutex.hpp>
#include <vorel/thread/xtime.hpp>

int main() {
    vorel::mutex m;
    vorel::condition c;
    vorel::barrier b(1);
    vorel::xtime xt;
    if (vorel::xtime_get(&xt, vorel::TIME_UTC) != vorel::TIME_UTC)
        return 1;
    vorel::mutex::scoped_lock l(m);
    return c.timed_wait(l, xt) || !b.wait() ? 1 : 0;
}
