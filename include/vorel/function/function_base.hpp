// The common base of the numbered callable wrappers: the one-word storage of the
// callable, the manager protocol that copies and destroys it, and the exception
// thrown by calling an empty wrapper.
#ifndef VOREL_FUNCTION_FUNCTION_BASE_HPP
#define VOREL_FUNCTION_FUNCTION_BASE_HPP

#include <vorel/detail/require_cxx17.hpp>

#include <stdexcept>

namespace vorel {
namespace detail {
namespace function {

// Holds the stored callable (a function pointer) or a pointer to it (a function object).
union any_pointer {
    void* obj_ptr;
    const void* const_obj_ptr;
    void (*func_ptr)();
    char data[1];
};

// Requests made to a manager.
enum functor_manager_operation_type {
    clone_functor_tag = 0,      // return an independent copy of the stored callable
    destroy_functor_tag = 1,    // release the stored callable
    check_functor_type_tag = 2  // reserved; never issued
};

typedef any_pointer (*manager_type)(any_pointer, functor_manager_operation_type);

// Marker type of the null wrapper: `function0<void> f = 0;` builds an empty wrapper.
struct clear_type {};

}  // namespace function
}  // namespace detail

// A wrapper is empty exactly when it has no manager.
class function_base {
public:
    function_base() : manager(nullptr) { functor.obj_ptr = nullptr; }

    bool empty() const { return manager == nullptr; }

public:
    detail::function::manager_type manager;  // null exactly when empty
    detail::function::any_pointer functor;   // the stored callable; meaningless while empty
};

// Thrown by calling an empty wrapper.
class bad_function_call : public std::runtime_error {
public:
    bad_function_call() : std::runtime_error("call to empty vorel::function") {}
};

}  // namespace vorel

#endif
