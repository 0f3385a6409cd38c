// The one list of the read-write lock instances that the library carries: every
// member of read_write_lock_ops and every scoped read-write lock, for each mutex
// class that has the operations. Expanded twice, with VOREL_RW_INSTANCE defined as
// `extern template` in <vorel/thread/read_write_mutex.hpp> (applications use the
// instances without instantiating them again) and as `template` in the library's
// source (where they are defined), so the two can never drift apart.
//
// No include guard: each includer defines VOREL_RW_INSTANCE, includes this file
// inside namespace vorel::detail::thread, and undefines it again.
#ifndef VOREL_RW_INSTANCE
#error "define VOREL_RW_INSTANCE before including this list"
#endif

// M names a type inside a template argument list, where parentheses around it
// would not parse.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define VOREL_RW_LOCK_OPS_BLOCKING(M)                                \
    VOREL_RW_INSTANCE void read_write_lock_ops<M>::read_lock(M&);    \
    VOREL_RW_INSTANCE void read_write_lock_ops<M>::write_lock(M&);   \
    VOREL_RW_INSTANCE void read_write_lock_ops<M>::read_unlock(M&);  \
    VOREL_RW_INSTANCE void read_write_lock_ops<M>::write_unlock(M&); \
    VOREL_RW_INSTANCE void read_write_lock_ops<M>::demote(M&);       \
    VOREL_RW_INSTANCE void read_write_lock_ops<M>::promote(M&);
// Kept apart from the blocking set because instantiating a member compiles its body, and these
// bodies call the mutex's do_try_ operations. That is also why the members are named one by one:
// instantiating read_write_lock_ops<read_write_mutex> as a whole class would compile the try and
// timed bodies for it too.
#define VOREL_RW_LOCK_OPS_TRY(M)                                       \
    VOREL_RW_INSTANCE bool read_write_lock_ops<M>::try_read_lock(M&);  \
    VOREL_RW_INSTANCE bool read_write_lock_ops<M>::try_write_lock(M&); \
    VOREL_RW_INSTANCE bool read_write_lock_ops<M>::try_demote(M&);     \
    VOREL_RW_INSTANCE bool read_write_lock_ops<M>::try_promote(M&);
// Each of the four timed operations appears twice, since an instance names one exact overload: one
// for an xtime deadline, one for a steady_point. The private templates behind them, such as
// timed_read, need no entry, because compiling these bodies instantiates them.
#define VOREL_RW_LOCK_OPS_TIMED(M)                                                            \
    VOREL_RW_INSTANCE bool read_write_lock_ops<M>::timed_read_lock(M&, const xtime&);         \
    VOREL_RW_INSTANCE bool read_write_lock_ops<M>::timed_write_lock(M&, const xtime&);        \
    VOREL_RW_INSTANCE bool read_write_lock_ops<M>::timed_demote(M&, const xtime&);            \
    VOREL_RW_INSTANCE bool read_write_lock_ops<M>::timed_promote(M&, const xtime&);           \
    VOREL_RW_INSTANCE bool read_write_lock_ops<M>::timed_read_lock(M&, const steady_point&);  \
    VOREL_RW_INSTANCE bool read_write_lock_ops<M>::timed_write_lock(M&, const steady_point&); \
    VOREL_RW_INSTANCE bool read_write_lock_ops<M>::timed_demote(M&, const steady_point&);     \
    VOREL_RW_INSTANCE bool read_write_lock_ops<M>::timed_promote(M&, const steady_point&);
// NOLINTEND(bugprone-macro-parentheses)

VOREL_RW_LOCK_OPS_BLOCKING(read_write_mutex)
VOREL_RW_LOCK_OPS_BLOCKING(try_read_write_mutex)
VOREL_RW_LOCK_OPS_TRY(try_read_write_mutex)
VOREL_RW_LOCK_OPS_BLOCKING(timed_read_write_mutex)
VOREL_RW_LOCK_OPS_TRY(timed_read_write_mutex)
VOREL_RW_LOCK_OPS_TIMED(timed_read_write_mutex)

#undef VOREL_RW_LOCK_OPS_BLOCKING
#undef VOREL_RW_LOCK_OPS_TRY
#undef VOREL_RW_LOCK_OPS_TIMED

VOREL_RW_INSTANCE class read_write_lock_base<read_write_mutex>;
// Instantiating a class covers its own non-template members but not those it inherits, so each
// base layer needs entries besides the locks derived from it. The member template set_lock_with is
// not covered either; it is instantiated through the set_lock that calls it.
VOREL_RW_INSTANCE class read_write_lock_base<try_read_write_mutex>;
VOREL_RW_INSTANCE class read_write_lock_base<timed_read_write_mutex>;
// The try layer starts at try_read_write_mutex: its bodies call the try operations, which the list
// above does not give read_write_mutex.
VOREL_RW_INSTANCE class read_write_try_lock_base<try_read_write_mutex>;
VOREL_RW_INSTANCE class read_write_try_lock_base<timed_read_write_mutex>;
// Fits all three mutex classes because its set_lock passes a lambda that returns false in place of
// a try_promote, so it needs the blocking operations only.
VOREL_RW_INSTANCE class scoped_read_write_lock<read_write_mutex>;
VOREL_RW_INSTANCE class scoped_read_write_lock<try_read_write_mutex>;
VOREL_RW_INSTANCE class scoped_read_write_lock<timed_read_write_mutex>;
VOREL_RW_INSTANCE class scoped_try_read_write_lock<try_read_write_mutex>;
VOREL_RW_INSTANCE class scoped_try_read_write_lock<timed_read_write_mutex>;
// Compiles the xtime overloads. Those taking a time_point or a duration are member templates, so
// they are still instantiated in the code that calls them, for the duration type used there.
VOREL_RW_INSTANCE class scoped_timed_read_write_lock<timed_read_write_mutex>;

// The mode is part of the type, so the three layers are listed once per mode: three mutex classes
// for the blocking layer, two for the try layer and one for the timed layer, six entries for
// reading and six for writing.
VOREL_RW_INSTANCE class single_mode_lock<read_write_mutex, read_write_lock_state::read_locked>;
VOREL_RW_INSTANCE class single_mode_lock<try_read_write_mutex, read_write_lock_state::read_locked>;
VOREL_RW_INSTANCE class single_mode_lock<timed_read_write_mutex, read_write_lock_state::read_locked>;
VOREL_RW_INSTANCE class single_mode_try_lock<try_read_write_mutex, read_write_lock_state::read_locked>;
VOREL_RW_INSTANCE class single_mode_try_lock<timed_read_write_mutex, read_write_lock_state::read_locked>;
VOREL_RW_INSTANCE class single_mode_timed_lock<timed_read_write_mutex, read_write_lock_state::read_locked>;
// The write half must match the read half entry for entry. A mutex class added to one needs the
// same lines in the other.
VOREL_RW_INSTANCE class single_mode_lock<read_write_mutex, read_write_lock_state::write_locked>;
VOREL_RW_INSTANCE class single_mode_lock<try_read_write_mutex, read_write_lock_state::write_locked>;
VOREL_RW_INSTANCE class single_mode_lock<timed_read_write_mutex, read_write_lock_state::write_locked>;
VOREL_RW_INSTANCE class single_mode_try_lock<try_read_write_mutex, read_write_lock_state::write_locked>;
VOREL_RW_INSTANCE class single_mode_try_lock<timed_read_write_mutex, read_write_lock_state::write_locked>;
VOREL_RW_INSTANCE class single_mode_timed_lock<timed_read_write_mutex, read_write_lock_state::write_locked>;
// These add only a constructor, a destructor and annotated forwarders; unlock and locked come from
// the single_mode_lock entries above.
VOREL_RW_INSTANCE class scoped_read_lock<read_write_mutex>;
VOREL_RW_INSTANCE class scoped_read_lock<try_read_write_mutex>;
VOREL_RW_INSTANCE class scoped_read_lock<timed_read_write_mutex>;
VOREL_RW_INSTANCE class scoped_try_read_lock<try_read_write_mutex>;
VOREL_RW_INSTANCE class scoped_try_read_lock<timed_read_write_mutex>;
VOREL_RW_INSTANCE class scoped_timed_read_lock<timed_read_write_mutex>;
VOREL_RW_INSTANCE class scoped_write_lock<read_write_mutex>;
VOREL_RW_INSTANCE class scoped_write_lock<try_read_write_mutex>;
VOREL_RW_INSTANCE class scoped_write_lock<timed_read_write_mutex>;
VOREL_RW_INSTANCE class scoped_try_write_lock<try_read_write_mutex>;
VOREL_RW_INSTANCE class scoped_try_write_lock<timed_read_write_mutex>;
VOREL_RW_INSTANCE class scoped_timed_write_lock<timed_read_write_mutex>;
