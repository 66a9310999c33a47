// Conversion between OS error numbers and status codes: the one place where an errno becomes a
// status code and back. The two directions are fixed tables and are not inverses of each other.
#include "libpal/comm/verror.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "liblog/liblog.h"

namespace {

struct eno_verr {
  int eno;
  int code;
};

// errno -> status code.
constexpr eno_verr kEnoToVerr[] = {
    {EPERM, -38},
    {ENOENT, -102},
    {ESRCH, -50},
    {EINTR, -39},
    {EIO, -250},
    {ENXIO, -258},
    {E2BIG, -42},
    {ENOEXEC, -608},
    {EBADF, -4},
    {ECHILD, -50},
    {EAGAIN, -52},
    {ENOMEM, -8},
    {EACCES, -38},
    {EFAULT, -6},
    {EBUSY, -138},
    {EEXIST, -105},
    {EXDEV, -119},
    {ENODEV, -102},
    {ENOTDIR, -103},
    {EISDIR, -127},
    {EINVAL, -2},
    {ENFILE, -106},
    {EMFILE, -106},
    {ENOTTY, -36},
    {ETXTBSY, -114},
    {EFBIG, -128},
    {ENOSPC, -152},
    {ESPIPE, -109},
    {EROFS, -113},
    {EPIPE, -301},
    {EDOM, -2},
    {ERANGE, -2},
    {EDEADLK, -365},
    {ENAMETOOLONG, -120},
    {ENOLCK, -115},
    {ENOSYS, -12},
    {ENOTEMPTY, -125},
    {ELOOP, -156},
    {ENODATA, -304},
    {ENONET, -405},
    {EPROTO, -466},
    {EOVERFLOW, -42},
    {ENOTUNIQ, -406},
    {EBADFD, -4},
    {EILSEQ, -58},
    {ERESTART, -39},
    {ENOTSOCK, -438},
    {EDESTADDRREQ, -439},
    {EMSGSIZE, -440},
    {EPROTOTYPE, -441},
    {ENOPROTOOPT, -442},
    {EPROTONOSUPPORT, -443},
    {ESOCKTNOSUPPORT, -444},
    {EOPNOTSUPP, -37},
    {EPFNOSUPPORT, -446},
    {EAFNOSUPPORT, -447},
    {EADDRINUSE, -448},
    {EADDRNOTAVAIL, -449},
    {ENETDOWN, -450},
    {ENETUNREACH, -451},
    {ENETRESET, -452},
    {ECONNABORTED, -453},
    {ECONNRESET, -454},
    {ENOBUFS, -455},
    {EISCONN, -456},
    {ENOTCONN, -457},
    {ESHUTDOWN, -458},
    {ETOOMANYREFS, -459},
    {ETIMEDOUT, -40},
    {ECONNREFUSED, -461},
    {EHOSTDOWN, -464},
    {EHOSTUNREACH, -465},
    {EALREADY, -437},
    {EINPROGRESS, -436},
    {EDQUOT, -152},
    {ENOMEDIUM, -121},
    {EMEDIUMTYPE, -122},
    {ECANCELED, -14},
};

// Direct index by errno, built once at compile time; 0 means no row.
constexpr int kEnoMax = 125;
constexpr std::array<int, kEnoMax + 1> make_eno_index() {
  std::array<int, kEnoMax + 1> t{};
  for (const auto& r : kEnoToVerr) t[r.eno] = r.code;
  return t;
}
constexpr std::array<int, kEnoMax + 1> kEnoIndex = make_eno_index();

struct verr_eno {
  int code;
  int eno;
};

// status code -> errno, ascending by code for a binary search (-1 is handled on its own).
constexpr verr_eno kVerrToEno[] = {
    {-608, ENOEXEC},
    {-466, EPROTO},
    {-465, EHOSTUNREACH},
    {-464, EHOSTDOWN},
    {-461, ECONNREFUSED},
    {-459, ETOOMANYREFS},
    {-458, ESHUTDOWN},
    {-457, ENOTCONN},
    {-456, EISCONN},
    {-455, ENOBUFS},
    {-454, ECONNRESET},
    {-453, ECONNABORTED},
    {-452, ENETRESET},
    {-451, ENETUNREACH},
    {-450, ENETDOWN},
    {-449, EADDRNOTAVAIL},
    {-448, EADDRINUSE},
    {-447, EAFNOSUPPORT},
    {-446, EPFNOSUPPORT},
    {-445, EOPNOTSUPP},
    {-444, ESOCKTNOSUPPORT},
    {-443, EPROTONOSUPPORT},
    {-442, ENOPROTOOPT},
    {-441, EPROTOTYPE},
    {-440, EMSGSIZE},
    {-439, EDESTADDRREQ},
    {-438, ENOTSOCK},
    {-437, EALREADY},
    {-436, EINPROGRESS},
    {-406, ENOTUNIQ},
    {-405, ENONET},
    {-365, EDEADLK},
    {-304, ENODATA},
    {-301, EPIPE},
    {-258, ENXIO},
    {-252, ENXIO},
    {-250, EIO},
    {-156, ELOOP},
    {-152, ENOSPC},
    {-138, EBUSY},
    {-128, EFBIG},
    {-127, EISDIR},
    {-125, ENOTEMPTY},
    {-122, EMEDIUMTYPE},
    {-121, ENOMEDIUM},
    {-120, ENAMETOOLONG},
    {-119, EXDEV},
    {-115, ENOLCK},
    {-114, ETXTBSY},
    {-113, EROFS},
    {-109, ESPIPE},
    {-106, EMFILE},
    {-105, EEXIST},
    {-103, ENOTDIR},
    {-102, ENOENT},
    {-70, ECANCELED},
    {-58, EILSEQ},
    {-52, EAGAIN},
    {-50, ESRCH},
    {-42, E2BIG},
    {-40, ETIMEDOUT},
    {-39, EINTR},
    {-38, EPERM},
    {-37, EOPNOTSUPP},
    {-36, ENOTTY},
    {-14, ECANCELED},
    {-12, ENOSYS},
    {-8, ENOMEM},
    {-6, EFAULT},
    {-4, EBADF},
    {-2, EINVAL},
};

static_assert(std::is_sorted(std::begin(kVerrToEno), std::end(kVerrToEno),
                             [](const verr_eno& x, const verr_eno& y) { return x.code < y.code; }));

}  // namespace

int os_verr_get(int eno) {
  if (eno == 0) return 0;
  if (eno > 0 && eno <= kEnoMax && kEnoIndex[eno] != 0) return kEnoIndex[eno];
  LOGW("pal", "unkown eno=%d\n", eno);
  return -1;
}

int verr_2_posix(int code) {
  if (code == 0) return 0;
  if (code == -1) return EPERM;
  const auto* end = std::end(kVerrToEno);
  const auto* it = std::lower_bound(std::begin(kVerrToEno), end, code,
                                    [](const verr_eno& r, int c) { return r.code < c; });
  if (it != end && it->code == code) return it->eno;
  LOGW("pal", "unkown verrno = %d\n", code);
  return EPERM;
}

int* os_set_errno_verr(int code) {
  errno = verr_2_posix(code);
  return &errno;
}

int os_set_errno_verr2(int code) {
  errno = verr_2_posix(code);
  return errno;
}
