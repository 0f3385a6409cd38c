// noncopyable: a private base that makes a class neither copyable nor assignable.
#ifndef VOREL_NONCOPYABLE_HPP
#define VOREL_NONCOPYABLE_HPP

#include <vorel/detail/require_cxx17.hpp>

namespace vorel {
namespace noncopyable_ {

// Derive privately. The copy operations are declared and never defined, so a
// copy fails to compile outside the class and fails to link inside it.
class noncopyable {
protected:
    noncopyable() {}
    ~noncopyable() {}

private:
    noncopyable(const noncopyable&);
    const noncopyable& operator=(const noncopyable&);
};

}  // namespace noncopyable_

typedef noncopyable_::noncopyable noncopyable;

}  // namespace vorel

#endif
