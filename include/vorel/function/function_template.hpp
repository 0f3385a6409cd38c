// function0 and function1: copyable, type-erased wrappers of a callable taking no
// argument or one argument. A copy never shares the stored callable; copying a
// wrapper whose callable cannot be copied throws and leaves nothing half-built.
// Calling an empty wrapper throws bad_function_call. No locking of their own.
//
//   template <class R, class Allocator = std::allocator<function_base>>
//   class function0 : public function_base {  // a callable R()
//       function0();                          // empty; also from 0: function0<void> f = 0;
//       template <class F> function0(F f);    // a copy of f, any callable invocable as R()
//       R operator()() const;                 // bad_function_call when empty
//       bool empty() const;  explicit operator bool() const;
//       void clear();  void swap(function0&);
//   };
//   template <class R, class T0, class Allocator = std::allocator<function_base>>
//   class function1 : public function_base {  // a callable R(T0), with the same members
//       R operator()(T0 a0) const;
//   };
//
// Allocator is part of the type only: a stored function object is made with new.
#ifndef VOREL_FUNCTION_FUNCTION_TEMPLATE_HPP
#define VOREL_FUNCTION_FUNCTION_TEMPLATE_HPP

#include <vorel/detail/require_cxx17.hpp>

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
            p.obj_ptr = nullptr;
        }
        return p;
    }
};

template <class F>
using storage_for = typename std::conditional<std::is_pointer<F>::value &&
                                                  std::is_function<typename std::remove_pointer<F>::type>::value,
                                              function_ptr_storage<F>, function_obj_storage<F>>::type;

// What the numbered wrappers share: the invoker beside the manager and the stored
// callable, and the operations that copy, release and exchange them. Invoker is
// the wrapper's invoker pointer type.
template <class Invoker>
class basic_function : public function_base {
public:
    basic_function() : function_base(), invoker(nullptr) {}
    basic_function(const basic_function& f) : function_base(), invoker(nullptr) { assign_to_own(f); }
    ~basic_function() { clear(); }

    void clear() {
        if (manager)
            functor = manager(functor, destroy_functor_tag);
        manager = nullptr;
        invoker = nullptr;
    }

    explicit operator bool() const { return !empty(); }
    bool operator!() const { return empty(); }

protected:
    basic_function& operator=(const basic_function&) = delete;

    void swap_with(basic_function& other) {
        std::swap(manager, other.manager);
        std::swap(functor, other.functor);
        std::swap(invoker, other.invoker);
    }

    // Stores a copy of f, called through invoke; a null function pointer stays empty.
    template <class F>
    void assign(const F& f, Invoker invoke) {
        typedef storage_for<F> storage;
        if constexpr (std::is_pointer<F>::value) {
            if (f == nullptr)
                return;
        }
        functor = storage::store(f);
        manager = &storage::manage;
        invoker = invoke;
    }

    Invoker invoker;  // calls the stored callable; null exactly when empty

private:
    // If the clone throws, the wrapper under construction never exists and its
    // destructor does not run, so the source's callable is not released twice.
    void assign_to_own(const basic_function& f) {
        if (f.empty())
            return;
        invoker = f.invoker;
        manager = f.manager;
        functor = f.manager(f.functor, clone_functor_tag);
    }
};

}  // namespace function
}  // namespace detail

// A callable taking nothing and returning R.
template <class R, class Allocator = std::allocator<function_base>>
class function0 : public detail::function::basic_function<R (*)(detail::function::any_pointer)> {
    typedef detail::function::any_pointer any_pointer;
    typedef detail::function::clear_type clear_type;

    template <class F>
    using enable_if_callable =
        typename std::enable_if<!std::is_same<typename std::decay<F>::type, function0>::value &&
                                std::is_invocable_r<R, typename std::decay<F>::type&>::value>::type;

    template <class F>
    static R invoke(any_pointer p) {
        return static_cast<R>(detail::function::storage_for<F>::get(p)());
    }

public:
    typedef R result_type;
    typedef R (*invoker_type)(any_pointer);

    function0() {}
    function0(clear_type*) {}

    // Wraps a copy of f (function pointer or function object). Throws whatever
    // copying f throws; a null function pointer gives an empty wrapper.
    template <class F, class = enable_if_callable<F>>
    function0(F f) {
        typedef typename std::decay<F>::type functor_type;
        this->assign(functor_type(std::move(f)), &invoke<functor_type>);
    }

    function0(const function0& f) = default;

    function0& operator=(const function0& f) {
        function0(f).swap(*this);
        return *this;
    }

    function0& operator=(clear_type*) {
        this->clear();
        return *this;
    }

    R operator()() const {
        if (this->empty())
            throw_exception(bad_function_call());
        return this->invoker(this->functor);
    }

    void swap(function0& other) { this->swap_with(other); }
};

// A callable taking one argument of type T0 and returning R.
template <class R, class T0, class Allocator = std::allocator<function_base>>
class function1 : public detail::function::basic_function<R (*)(detail::function::any_pointer, T0)> {
    typedef detail::function::any_pointer any_pointer;
    typedef detail::function::clear_type clear_type;

    template <class F>
    using enable_if_callable =
        typename std::enable_if<!std::is_same<typename std::decay<F>::type, function1>::value &&
                                std::is_invocable_r<R, typename std::decay<F>::type&, T0>::value>::type;

    template <class F>
    static R invoke(any_pointer p, T0 a0) {
        return static_cast<R>(detail::function::storage_for<F>::get(p)(a0));
    }

public:
    typedef R result_type;
    typedef T0 arg1_type;
    typedef R (*invoker_type)(any_pointer, T0);

    function1() {}
    function1(clear_type*) {}

    // Wraps a copy of f (function pointer or function object). Throws whatever
    // copying f throws; a null function pointer gives an empty wrapper.
    template <class F, class = enable_if_callable<F>>
    function1(F f) {
        typedef typename std::decay<F>::type functor_type;
        this->assign(functor_type(std::move(f)), &invoke<functor_type>);
    }

    function1(const function1& f) = default;

    function1& operator=(const function1& f) {
        function1(f).swap(*this);
        return *this;
    }

    function1& operator=(clear_type*) {
        this->clear();
        return *this;
    }

    R operator()(T0 a0) const {
        if (this->empty())
            throw_exception(bad_function_call());
        return this->invoker(this->functor, a0);
    }

    void swap(function1& other) { this->swap_with(other); }
};

}  // namespace vorel

#endif
