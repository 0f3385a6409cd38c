// The exception family of the library. Every exception the library throws is
// default-constructed, so native_error() is 0 and message() equals what().
//
//   class thread_exception;            // : std::exception, the root; never thrown itself
//   class lock_error;                  // lock misuse that a lock object or the platform detects
//   class thread_resource_error;       // a thread or a synchronisation object could not be made
//   class unsupported_thread_option;   // part of the interface; never thrown by the library
//   class invalid_thread_argument;     // part of the interface; never thrown by the library
//   class thread_permission_error;     // part of the interface; never thrown by the library
//
// Each is copied when thrown; copying never throws.
#ifndef VOREL_THREAD_EXCEPTIONS_HPP
#define VOREL_THREAD_EXCEPTIONS_HPP

#include <vorel/detail/require_cxx17.hpp>

#include <exception>

namespace vorel {

// Root of the family; exists only as the base of one of the classes below.
class thread_exception : public std::exception {
protected:
    thread_exception();
    thread_exception(int sys_err_code);

public:
    thread_exception(const thread_exception&) = default;
    thread_exception& operator=(const thread_exception&) = default;
    ~thread_exception() noexcept override;

    int native_error() const;  // the POSIX error number behind the exception, or 0
    // The platform's text for native_error(), or what() when there is none.
    // The pointer refers to static storage; message() never throws.
    const char* message() const;

private:
    int m_sys_err;
};

// A lock operation that the lock object's state or the platform forbids.
class lock_error : public thread_exception {
public:
    lock_error();
    lock_error(int sys_err_code);
    lock_error(const lock_error&) = default;
    lock_error& operator=(const lock_error&) = default;
    ~lock_error() noexcept override;
    const char* what() const noexcept override;  // "vorel::lock_error"
};

// A thread or a system synchronisation object could not be created.
class thread_resource_error : public thread_exception {
public:
    thread_resource_error();
    thread_resource_error(int sys_err_code);
    thread_resource_error(const thread_resource_error&) = default;
    thread_resource_error& operator=(const thread_resource_error&) = default;
    ~thread_resource_error() noexcept override;
    const char* what() const noexcept override;  // "vorel::thread_resource_error"
};

// The following three are part of the interface; the library itself never throws them.
class unsupported_thread_option : public thread_exception {
public:
    unsupported_thread_option();
    unsupported_thread_option(int sys_err_code);
    unsupported_thread_option(const unsupported_thread_option&) = default;
    unsupported_thread_option& operator=(const unsupported_thread_option&) = default;
    ~unsupported_thread_option() noexcept override;
    const char* what() const noexcept override;  // "vorel::unsupported_thread_option"
};

class invalid_thread_argument : public thread_exception {
public:
    invalid_thread_argument();
    invalid_thread_argument(int sys_err_code);
    invalid_thread_argument(const invalid_thread_argument&) = default;
    invalid_thread_argument& operator=(const invalid_thread_argument&) = default;
    ~invalid_thread_argument() noexcept override;
    const char* what() const noexcept override;  // "vorel::invalid_thread_argument"
};

class thread_permission_error : public thread_exception {
public:
    thread_permission_error();
    thread_permission_error(int sys_err_code);
    thread_permission_error(const thread_permission_error&) = default;
    thread_permission_error& operator=(const thread_permission_error&) = default;
    ~thread_permission_error() noexcept override;
    const char* what() const noexcept override;  // "vorel::thread_permission_error"
};

}  // namespace vorel

#endif
