// What the kernel says of a test's threads (see read_write_sleep_pause.hpp).
#include "read_write_sleep_pause.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace vorel_test {

pid_t current_thread_id() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

bool thread_asleep(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr)
        return false;
    char line[512];
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    // The state follows the command name, which is in parentheses and may hold spaces.
    const char* close = read ? std::strrchr(line, ')') : nullptr;
    return close != nullptr && close[1] == ' ' && close[2] == 'S';
}

}  // namespace vorel_test
