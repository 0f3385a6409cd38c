// function0 and function1: copyable, type-erased wrappers of a callable taking no
// argument or one argument. A copy never shares the stored callable; copying a
// wrapper whose callable cannot be copied throws and leaves nothing half-built.
// Calling an empty wrapper throws bad_function_call. No locking of their own.
#ifndef VOREL_FUNCTION_FUNCTION_TEMPLATE_HPP
#define VOREL_FUNCTION_FUNCTION_TEMPLATE_HPP

#include <vorel/function/function_base.hpp>
#include <vorel/throw_exception.hpp>

#include <memory>
#include <type_traits>
#include <utility>

namespace vorel {
namespace detail {
namespace function {

// A function pointer is stored in the word itself; copying it copies the word.
template <class FunctionPtr>
struct function_ptr_storage {
    static any_pointer store(FunctionPtr f) {
        any_pointer p;
        p.func_ptr = reinterpret_cast<void (*)()>(f);
        return p;
    }
    static FunctionPtr get(any_pointer p) { return reinterpret_cast<FunctionPtr>(p.func_ptr); }
    static any_pointer manage(any_pointer p, functor_manager_operation_type) { return p; }
};

// A function object lives on the heap; the word points to it.
template <class Functor>
struct function_obj_storage {
    static any_pointer store(const Functor& f) {
        any_pointer p;
        p.obj_ptr = new Functor(f);
        return p;
    }
    static Functor& get(any_pointer p) { return *static_cast<Functor*>(p.obj_ptr); }
    static any_pointer manage(any_pointer p, functor_manager_operation_type op) {
        if (op == clone_functor_tag)
            return store(get(p));
        if (op == destroy_functor_tag) {
            delete static_cast<Functor*>(p.obj_ptr);
            p.obj_ptr = 0;
        }
        return p;
    }
};

template <class F>
using storage_for = typename std::conditional<std::is_pointer<F>::value &&
                                                  std::is_function<typename std::remove_pointer<F>::type>::value,
                                              function_ptr_storage<F>, function_obj_storage<F>>::type;

}  // namespace function
}  // namespace detail

// A callable taking nothing and returning R.
template <class R, class Allocator = std::allocator<function_base>>
class function0 : public function_base {
    typedef detail::function::any_pointer any_pointer;
    typedef detail::function::clear_type clear_type;

    template <class F>
    using enable_if_callable =
        typename std::enable_if<!std::is_same<typename std::decay<F>::type, function0>::value &&
                                std::is_invocable_r<R, typename std::decay<F>::type&>::value>::type;

public:
    typedef R result_type;
    typedef R (*invoker_type)(any_pointer);

    function0() : function_base(), invoker(0) {}
    function0(clear_type*) : function_base(), invoker(0) {}

    // Wraps a copy of f (function pointer or function object). Throws whatever
    // copying f throws; a null function pointer gives an empty wrapper.
    template <class F, class = enable_if_callable<F>>
    function0(F f) : function_base(), invoker(0) {
        assign(typename std::decay<F>::type(std::move(f)));
    }

    function0(const function0& f) : function_base(), invoker(0) { assign_to_own(f); }

    ~function0() { clear(); }

    function0& operator=(const function0& f) {
        function0(f).swap(*this);
        return *this;
    }

    function0& operator=(clear_type*) {
        clear();
        return *this;
    }

    R operator()() const {
        if (empty())
            throw_exception(bad_function_call());
        return invoker(functor);
    }

    void swap(function0& other) {
        std::swap(manager, other.manager);
        std::swap(functor, other.functor);
        std::swap(invoker, other.invoker);
    }

    void clear() {
        if (manager)
            functor = manager(functor, detail::function::destroy_functor_tag);
        manager = 0;
        invoker = 0;
    }

    explicit operator bool() const { return !empty(); }
    bool operator!() const { return empty(); }

private:
    template <class F>
    struct invoker_for {
        static R invoke(any_pointer p) {
            return static_cast<R>(detail::function::storage_for<F>::get(p)());
        }
    };

    template <class F>
    void assign(const F& f) {
        typedef detail::function::storage_for<F> storage;
        if constexpr (std::is_pointer<F>::value) {
            if (f == 0)
                return;
        }
        functor = storage::store(f);
        manager = &storage::manage;
        invoker = &invoker_for<F>::invoke;
    }

    void assign_to_own(const function0& f) {
        if (f.empty())
            return;
        invoker = f.invoker;
        manager = f.manager;
        functor = f.manager(f.functor, detail::function::clone_functor_tag);
    }

    invoker_type invoker;  // calls the stored callable; null exactly when empty
};

// A callable taking one argument of type T0 and returning R.
template <class R, class T0, class Allocator = std::allocator<function_base>>
class function1 : public function_base {
    typedef detail::function::any_pointer any_pointer;
    typedef detail::function::clear_type clear_type;

    template <class F>
    using enable_if_callable =
        typename std::enable_if<!std::is_same<typename std::decay<F>::type, function1>::value &&
                                std::is_invocable_r<R, typename std::decay<F>::type&, T0>::value>::type;

public:
    typedef R result_type;
    typedef T0 arg1_type;
    typedef R (*invoker_type)(any_pointer, T0);

    function1() : function_base(), invoker(0) {}
    function1(clear_type*) : function_base(), invoker(0) {}

    // Wraps a copy of f (function pointer or function object). Throws whatever
    // copying f throws; a null function pointer gives an empty wrapper.
    template <class F, class = enable_if_callable<F>>
    function1(F f) : function_base(), invoker(0) {
        assign(typename std::decay<F>::type(std::move(f)));
    }

    function1(const function1& f) : function_base(), invoker(0) { assign_to_own(f); }

    ~function1() { clear(); }

    function1& operator=(const function1& f) {
        function1(f).swap(*this);
        return *this;
    }

    function1& operator=(clear_type*) {
        clear();
        return *this;
    }

    R operator()(T0 a0) const {
        if (empty())
            throw_exception(bad_function_call());
        return invoker(functor, a0);
    }

    void swap(function1& other) {
        std::swap(manager, other.manager);
        std::swap(functor, other.functor);
        std::swap(invoker, other.invoker);
    }

    void clear() {
        if (manager)
            functor = manager(functor, detail::function::destroy_functor_tag);
        manager = 0;
        invoker = 0;
    }

    explicit operator bool() const { return !empty(); }
    bool operator!() const { return empty(); }

private:
    template <class F>
    struct invoker_for {
        static R invoke(any_pointer p, T0 a0) {
            return static_cast<R>(detail::function::storage_for<F>::get(p)(a0));
        }
    };

    template <class F>
    void assign(const F& f) {
        typedef detail::function::storage_for<F> storage;
        if constexpr (std::is_pointer<F>::value) {
            if (f == 0)
                return;
        }
        functor = storage::store(f);
        manager = &storage::manage;
        invoker = &invoker_for<F>::invoke;
    }

    void assign_to_own(const function1& f) {
        if (f.empty())
            return;
        invoker = f.invoker;
        manager = f.manager;
        functor = f.manager(f.functor, detail::function::clone_functor_tag);
    }

    invoker_type invoker;  // calls the stored callable; null exactly when empty
};

}  // namespace vorel

#endif

