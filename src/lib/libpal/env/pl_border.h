// The exception border. Functions with the system's names never let an exception out: where
// such a function builds its result with std types, it runs that code inside pl_border, which
// turns an allocation failure into the function's own failure value with errno ENOMEM (callers
// that report status codes map it to VERR_NO_MEMORY, "Memory allocation failed."). Owners inside
// the body release what they hold while the exception leaves it, so nothing leaks.
#pragma once

#include <cerrno>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "libpal/comm/verrmsg.h"
#include "libpal/comm/verror.h"

// Returns body(); on std::bad_alloc, or a std::length_error from a container asked to grow past
// what it can hold, returns on_oom with errno ENOMEM. Other exceptions are program faults and are
// not caught here (they end the process as any other fault would).
template <class R, class F>
[[nodiscard]] R pl_border(R on_oom, F&& body) noexcept(std::is_nothrow_move_constructible_v<R>) {
  try {
    return std::forward<F>(body)();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  errno = ENOMEM;
  return on_oom;
}

// For functions without a result: true when body ran to its end, false (errno ENOMEM) when an
// allocation failed inside it.
template <class F>
[[nodiscard]] bool pl_border_void(F&& body) noexcept {
  return pl_border(false, [&] {
    std::forward<F>(body)();
    return true;
  });
}

// For opens that hand back a new handle: body() inside the border; when it gives NULL because an
// allocation failed and did not fill the caller's record itself, the record gets -8 ("Memory
// allocation failed.").
template <class T, class F>
[[nodiscard]] T* pl_border_open(pl_errp* errp, F&& body) noexcept {
  T* h = pl_border<T*>(nullptr, std::forward<F>(body));
  if (h == nullptr && errno == ENOMEM && errp != nullptr && errp->code == 0)
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
  return h;
}
