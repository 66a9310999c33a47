// The window layer, the top of every device's stack: the caller's window-relative offsets become
// the device's absolute ones (the window starts at the sector offset plus a volume's start), and
// it is the one place where a request meets its edges. A read or write stops at the device's
// end on a fixed-size device and at a volume's end; a request at the position of a positioned
// driver that has to stop there, or go through the sector read-modify-write, is placed at the
// driver's position, which then moves past it, unless a level below declared a unit
// (BD_CTL_LIMITS: the cipher takes whole units at known offsets only, and refuses the rest
// itself). No offset leaves it negative or past INT64_MAX: the window's start is added only to
// offsets it cannot carry past the largest, so a driver never sees a wrapped offset (a remote
// disk would take a negative one as its current position). Pattern writes, chained extent lists,
// seeks and the remote jobs' offsets meet the same window and move by its base; the window
// answers its own code (BD_CTL_WINDOW) and every seek.
//
// Its options: "vol_idx" (a volume of the device's partition table, looked up before anything of
// the device opens) and "sector_offset" (in the device's sectors, checked against its size).
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "libblock/bd.h"
#include "libblock/bd_drv.h"
#include "libblock/internal/bd_priv.h"
#include "libpal/basic/pl_endian.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "liblog/liblog.h"

namespace {

constexpr size_t kUrlSize = 8192;

// Its options, by their place in its descriptor.
enum window_key : size_t { kSectorOffset, kVolIdx };

// Where the device starts for its caller and how far it reaches.
struct bd_window_spec {
  int64_t base;     // absolute offset of the window start
  int64_t size;     // 0: none (the device was empty at open)
  uint8_t bounded;  // a volume: requests stop at its end
  uint32_t unit;    // what the levels below declared (BD_CTL_LIMITS): above 1, requests go
                    // down at known offsets only
};

struct bd_window {
  bd_layer layer;  // first: the level below
  bd_window_spec spec{};
  // "vol_idx", from the early step: the volume's start and size in bytes.
  bool volume = false;
  int64_t vol_start = 0;
  int64_t vol_size = 0;
};

bd_window* win(void* priv) { return static_cast<bd_window*>(priv); }

int64_t refuse(bd_dev* dev, int code, const char* what) {
  ERRP_SET(&dev->errp, code, "%s", what);
  return -1;
}

// Where requests stop, absolute: the device's end for a fixed-size device, a volume's end (the
// nearer where both hold); INT64_MAX where nothing bounds them (a file grows with writes).
int64_t end_of(const bd_dev* dev, const bd_window_spec& s) {
  const bool fixed = dev->kind == BD_KIND_BDEV || dev->kind == BD_KIND_IMAGE;
  int64_t end = fixed ? std::max<int64_t>(dev->size, 0) : INT64_MAX;
  if (s.bounded) end = std::min(end, s.base + s.size);
  return end;
}

int to_abs(bd_dev* dev, const bd_window_spec& s, int64_t off, uint64_t len, int64_t* abs) {
  return bd_window_to_abs(dev, s.base, off, len, abs);
}

// A request as it goes down: absolute offset (-1: a positioned driver's own position), length,
// whether this layer placed it at the driver's position (which must then move), and whether it
// goes down as it came, even empty (at the position, for the level that declared a unit).
struct placed {
  int64_t at = -1;
  size_t n = 0;
  bool moves = false;
  bool as_is = false;
};

// The one place a request meets its edges. 0 with q filled (n == 0 and not as_is: nothing to
// move), or -1 with the device's record filled.
int place(bd_dev* dev, bd_window* w, int64_t off, size_t len, placed* q) {
  const bd_window_spec& s = w->spec;
  int64_t o = -1;
  if (off != -1 && to_abs(dev, s, off, len, &o) != 0) return -1;
  const int64_t end = end_of(dev, s);
  if (o == -1 && (end == INT64_MAX || s.unit > 1)) {
    q->at = -1;
    q->n = len;
    // Under a declared unit it goes down as it came: the level that declared the unit takes
    // known offsets only, and refuses it.
    q->as_is = s.unit > 1;
    return 0;
  }
  if (o == -1) {
    // Only the driver knows its position; the request is cut there and the position moved after.
    os_file_info fi{};
    const bd_node& lo = w->layer.lower;
    if (lo.drv->ioctl(dev, lo.priv, BD_CTL_FILE_INFO, &fi, sizeof fi) < 0) return -1;
    o = fi.offset;
    q->moves = true;
  }
  q->at = o;
  q->n = len;
  if (o >= 0) {
    q->n = o >= end ? 0 : static_cast<size_t>(std::min<uint64_t>(len, static_cast<uint64_t>(end - o)));
  }
  return 0;
}

int64_t moved(bd_dev* dev, bd_window* w, const placed& q, int64_t r) {
  if (q.moves && r > 0) {
    int64_t np = q.at + r;
    const bd_node& lo = w->layer.lower;
    if (lo.drv->ioctl(dev, lo.priv, BD_CTL_SET_POS, &np, sizeof np) < 0) return -1;
  }
  return r;
}

int64_t rel_of(const bd_window_spec& s, int64_t abs_off) { return bd_window_rel(s.base, abs_off); }

// A read or write through the window: placed, cut, sent to the level below, the position moved.
template <class IO>
int64_t through(bd_dev* dev, void* priv, int64_t off, size_t len, IO&& io) {
  bd_window* w = win(priv);
  placed q;
  if (place(dev, w, off, len, &q) != 0) return -1;
  if (q.n == 0 && !q.as_is) return 0;
  return moved(dev, w, q, io(w->layer.lower, q.at, q.n));
}

int64_t win_read(bd_dev* dev, void* priv, int64_t off, void* buf, size_t len) {
  return through(dev, priv, off, len, [&](const bd_node& lo, int64_t at, size_t n) {
    return lo.drv->read(dev, lo.priv, at, buf, n);
  });
}

int64_t win_write(bd_dev* dev, void* priv, int64_t off, const void* buf, size_t len) {
  return through(dev, priv, off, len, [&](const bd_node& lo, int64_t at, size_t n) {
    return lo.drv->write(dev, lo.priv, at, buf, n);
  });
}

// Packed blocks pass as they are, at the absolute offset.
int64_t win_readz(bd_dev* dev, void* priv, int64_t off, void* buf, size_t len, uint32_t* out) {
  int64_t a = -1;
  if (off != -1 && to_abs(dev, win(priv)->spec, off, len, &a) != 0) return -1;
  return bd_pass_readz(dev, priv, a, buf, len, out);
}

int64_t win_writez(bd_dev* dev, void* priv, int64_t off, const void* buf, size_t len,
                   uint32_t zlen) {
  int64_t a = -1;
  if (off != -1 && to_abs(dev, win(priv)->spec, off, len, &a) != 0) return -1;
  return bd_pass_writez(dev, priv, a, buf, len, zlen);
}

int64_t win_size(bd_dev* dev, void* priv) {
  const bd_window* w = win(priv);
  if (w->spec.size != 0) return w->spec.size;
  return bd_pass_size(dev, priv);
}

// Chained extent lists carry a window-relative base: every extent must lie in the window, and
// the list goes down with the absolute base.
int64_t chain(bd_dev* dev, bd_window* w, int code, bd_chain_arg* a) {
  const bd_window_spec& s = w->spec;
  if (a->list == nullptr || a->lbs < 8) return bd_pass_ioctl(dev, w, code, a, sizeof *a);
  const auto* l = static_cast<const uint8_t*>(a->list);
  const uint64_t rbase = pl_load_le64(l);
  // Without a window size the limit is the largest offset the window's start can be added to.
  const int64_t limit = s.size != 0 ? s.size : INT64_MAX - s.base;
  if (rbase > static_cast<uint64_t>(limit)) {
    ERRP_SET(&dev->errp, VERR_INVALID_PARAMETER, "chain base=%llu past the window end",
             static_cast<unsigned long long>(rbase));
    return -1;
  }
  const bool records = code == BD_CTL_CHAIN_WRITE;
  int64_t at = 8;
  while (at + 8 <= a->lbs) {
    const int32_t off = static_cast<int32_t>(pl_load_le32(l + at));
    const int32_t n = static_cast<int32_t>(pl_load_le32(l + at + 4));
    at += 8;
    if (n < 0) break;  // malformed: the driver's list check refuses it whole
    const int64_t rel = static_cast<int64_t>(rbase) + off;  // rbase <= limit: no wrap
    if (rel < 0 || rel > limit - n) {
      ERRP_SET(&dev->errp, VERR_INVALID_PARAMETER, "extent offset=%lld len=%d outside the window",
               static_cast<long long>(rel), n);
      return -1;
    }
    if (records) at += n;
  }
  if (s.base == 0) return bd_pass_ioctl(dev, w, code, a, sizeof *a);
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[static_cast<size_t>(a->lbs)]);
  if (!copy) return refuse(dev, VERR_NO_MEMORY, "no memory for the chain list");
  memcpy(copy.get(), l, static_cast<size_t>(a->lbs));
  pl_store_le64(copy.get(), rbase + static_cast<uint64_t>(s.base));
  bd_chain_arg b = *a;
  b.list = copy.get();
  return bd_pass_ioctl(dev, w, code, &b, sizeof b);
}

// A seek with whence, window-relative; a->result the new position. A positioned driver moves
// (whence 0 only where a window is set: its own position is absolute); the handle's own position
// is placed here, inside the window.
int64_t win_seek(bd_dev* dev, bd_window* w, bd_seek_arg* a) {
  const bd_window_spec& s = w->spec;
  if (dev->positioned) {
    if (a->whence != 0 && (s.base != 0 || s.size != 0)) {
      ERRP_SET(&dev->errp, VERR_INVALID_PARAMETER, "whence=%d on a windowed positioned device",
               a->whence);
      return -1;
    }
    bd_seek_arg b = *a;
    if (b.whence == 0 && to_abs(dev, s, a->offset, 0, &b.offset) != 0) return -1;
    if (bd_pass_ioctl(dev, w, BD_CTL_SEEK, &b, sizeof b) < 0) return -1;
    a->result = rel_of(s, b.result);
    return 0;
  }
  int64_t from = 0;
  if (a->whence == 1) {
    from = dev->pos;
  } else if (a->whence == 2) {
    if (s.size != 0) {
      from = s.size;
    } else {
      const int64_t size = bd_pass_size(dev, w);
      from = size > s.base ? size - s.base : 0;
    }
  }
  int64_t target = 0;
  if (__builtin_add_overflow(from, a->offset, &target) || target < 0 ||
      (s.size != 0 && target > s.size)) {
    ERRP_SET(&dev->errp, VERR_INVALID_PARAMETER, "seek offset=%lld whence=%d outside the window",
             static_cast<long long>(a->offset), a->whence);
    return -1;
  }
  a->result = target;
  return 0;
}

int64_t win_ioctl(bd_dev* dev, void* priv, int code, void* buf, size_t len) {
  bd_window* w = win(priv);
  const bd_window_spec& s = w->spec;
  switch (code) {
    case BD_CTL_WINDOW: {
      auto* v = arg_of<int64_t[2]>(buf, len);
      if (v == nullptr) return refuse(dev, VERR_INVALID_PARAMETER, "buffer too small");
      (*v)[0] = s.base;
      (*v)[1] = s.size;
      return 0;
    }
    case BD_CTL_SET_POS: {
      auto* v = arg_of<int64_t>(buf, len);
      if (v == nullptr) break;
      int64_t a = 0;
      if (to_abs(dev, s, *v, 0, &a) != 0) return -1;
      return bd_pass_ioctl(dev, priv, code, &a, sizeof a);
    }
    case BD_CTL_SEEK: {
      auto* a = arg_of<bd_seek_arg>(buf, len);
      if (a == nullptr) break;
      return win_seek(dev, w, a);
    }
    case BD_CTL_FILE_INFO: {
      auto* fi = arg_of<os_file_info>(buf, len);
      if (fi == nullptr) break;
      if (bd_pass_ioctl(dev, priv, code, buf, len) < 0) return -1;
      fi->offset = rel_of(s, fi->offset);
      return 0;
    }
    case BD_CTL_CHAIN_READ:
    case BD_CTL_CHAIN_WRITE: {
      auto* a = arg_of<bd_chain_arg>(buf, len);
      if (a == nullptr) break;
      return chain(dev, w, code, a);
    }
    case BD_CTL_PWRITEX: {
      // A driver that runs pattern writes itself writes at absolute offsets.
      auto* a = arg_of<bd_pwritex_arg>(buf, len);
      if (bd_window_check_pwritex(dev, s.base, s.size, a) != 0) return -1;
      bd_pwritex_arg b = *a;
      b.offset += s.base;  // checked: no wrap
      return bd_pass_ioctl(dev, priv, code, &b, sizeof b);
    }
    case BD_CTL_HASH_CAL:
    case BD_CTL_COUNT_CAL: {
      auto* a = arg_of<bd_remote_cal>(buf, len);
      if (a == nullptr) break;
      bd_remote_cal b = *a;
      if (a->length < 0) return refuse(dev, VERR_INVALID_PARAMETER, "Invalid parameter.");
      if (to_abs(dev, s, a->offset, static_cast<uint64_t>(a->length), &b.offset) != 0) return -1;
      return bd_pass_ioctl(dev, priv, code, &b, sizeof b);
    }
    case BD_CTL_WRITE_CHECK: {
      // The write's own placement and cut, then the levels below on what would reach them.
      auto* a = arg_of<bd_write_check>(buf, len);
      if (a == nullptr) break;
      placed q;
      if (place(dev, w, a->offset, a->length, &q) != 0) return -1;
      if (q.n == 0 && !q.as_is) return 0;
      bd_write_check b{q.at, q.n};
      return bd_pass_ioctl(dev, priv, code, &b, sizeof b);
    }
    default:
      break;
  }
  return bd_pass_ioctl(dev, priv, code, buf, len);
}

int win_close(void* priv) {
  delete win(priv);
  return 0;
}

// The level below's limits: its unit decides whether a request at the position is placed.
int win_limits(bd_dev* dev, bd_window* w) {
  bd_limits l{1, 1};
  if (bd_stack_ask(dev, w->layer.lower, BD_CTL_LIMITS, &l, sizeof l) < 0) return -1;
  w->spec.unit = l.unit;
  return 0;
}

// The window over the device: from "sector_offset" (in the device's sectors; past the device's
// end is refused) and the volume, which must leave a window. 0, or -1 with the record filled.
int place_window(bd_dev* dev, bd_window* w, const bd_opts& o) {
  const int64_t so = o.num64(kSectorOffset, 0);
  const int64_t dsize = dev->size;
  const int64_t dsec = dsize / dev->sector_size;
  // A negative count, or one whose byte offset overflows, is past any device as well.
  if (so < 0 || so > INT64_MAX / dev->sector_size || (so != 0 && so * dev->sector_size >= dsize)) {
    ERRP_SET(&dev->errp, VERR_INVALID_PARAMETER,
             "Sector offset (%llu sectors) exceeds device size (%llu sectors)",
             static_cast<unsigned long long>(so), static_cast<unsigned long long>(dsec));
    return -1;
  }
  const int64_t so_bytes = so * dev->sector_size;
  bd_window_spec& s = w->spec;
  s = bd_window_spec{so_bytes, dsize - so_bytes, 0, 1};
  if (!w->volume) return 0;
  s.base = so_bytes + w->vol_start;
  s.size = s.base >= dsize ? 0 : std::min(w->vol_size, dsize - s.base);
  s.bounded = 1;
  if (s.size == 0) {
    ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE, "volume size error [start=%llu size=%llu]",
             static_cast<unsigned long long>(s.base), 0ull);
    return -1;
  }
  return 0;
}

void* win_early(const char* url, bd_open_arg* arg);

// Over the levels below, with the handle of the early step.
void* win_open(const char* url, bd_open_arg* arg) {
  std::unique_ptr<bd_window> w(win(arg->early));
  if (!w) w.reset(static_cast<bd_window*>(win_early(url, arg)));
  if (!w) return nullptr;
  w->layer.lower = arg->lower;
  if (place_window(arg->dev, w.get(), arg->opts) != 0 || win_limits(arg->dev, w.get()) != 0) {
    return nullptr;
  }
  return w.release();
}

// "vol_idx": the volume's start and size through the partition seam, which opens the device
// apart (without a window) and scans its table. 0 with nothing found for vol_idx 0, 1 with the
// volume, or -1 with errp filled.
int look_up_volume(const bd_opts& o, const bd_caller* caller, bd_window* w, pl_errp* errp) {
  const int vol_idx = o.num(kVolIdx, 0);
  if (vol_idx == 0) return 0;
  bd_part_get_vol_fn fn = bd_part_fn_get();
  if (fn == nullptr) {
    ERRP_SET(errp, VERR_NOT_SUPPORTED, "vol_idx=%d: partition tables are not available",
             vol_idx);
    return -1;
  }
  // Off the stack: opens nest (a project's members are opened from inside an open).
  const std::unique_ptr<char[]> whole(new (std::nothrow) char[kUrlSize]);
  const std::unique_ptr<pl_errp> e(new (std::nothrow) pl_errp());
  if (!whole || !e) {
    ERRP_SET(errp, VERR_NO_MEMORY, nullptr);
    return -1;
  }
  if (str_safecopy(whole.get(), kUrlSize, o.url) != 0 ||
      url_set_query_int(whole.get(), o.key(kVolIdx), 0, 3) != 0) {
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "url too long");
    return -1;
  }
  if (fn(whole.get(), vol_idx, caller, &w->vol_start, &w->vol_size, e.get()) != 0) {
    LOGE(BD_TAG, "libpart_get_vol vol_idx=%d error: %s\n", vol_idx, errp_get_msg(e.get()));
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "%s", errp_get_msg(e.get()));
    return -1;
  }
  w->volume = true;
  return 1;
}

// The window's handle from "vol_idx" (the volume looked up on a device opened apart, before this
// one opens); its open then places the window by "sector_offset" and the device's size.
void* win_early(const char*, bd_open_arg* arg) {
  auto* w = new (std::nothrow) bd_window{};
  if (w == nullptr) {
    ERRP_SET(&arg->dev->errp, VERR_NO_MEMORY, "no memory for the window");
    return nullptr;
  }
  if (look_up_volume(arg->opts, arg->caller, w, &arg->dev->errp) < 0) {
    delete w;
    return nullptr;
  }
  return w;
}

// Every device has a window.
bool always(const bd_stack_plan&, const bd_opts&) { return true; }

const bd_drv kWindowLayer = bd_layer_record({.name = "window",
                                             .open = win_open,
                                             .close = win_close,
                                             .read = win_read,
                                             .bdrv_readz = win_readz,
                                             .write = win_write,
                                             .bdrv_writez = win_writez,
                                             .size = win_size,
                                             .ioctl = win_ioctl});

}  // namespace

const bd_layer_desc bd_window_desc = {.name = "window",
                                      .keys = {"sector_offset", "vol_idx"},
                                      .when = always,
                                      .record = &kWindowLayer,
                                      .early = win_early};

int bd_window_to_abs(bd_dev* dev, int64_t base, int64_t off, uint64_t len, int64_t* abs) {
  if (off < 0) {
    ERRP_SET(&dev->errp, VERR_INVALID_PARAMETER, "offset=%lld is not a device offset",
             static_cast<long long>(off));
    return -1;
  }
  if (off > INT64_MAX - base || len > static_cast<uint64_t>(INT64_MAX - base - off)) {
    ERRP_SET(&dev->errp, VERR_INVALID_PARAMETER,
             "offset=%lld len=%llu past the largest device offset", static_cast<long long>(off),
             static_cast<unsigned long long>(len));
    return -1;
  }
  *abs = off + base;
  return 0;
}

int bd_window_check_pwritex(bd_dev* dev, int64_t base, int64_t size, const bd_pwritex_arg* a) {
  if (a == nullptr || a->offset < 0 || a->length < 0) {
    return static_cast<int>(refuse(dev, VERR_INVALID_PARAMETER, "Invalid parameter."));
  }
  if (size != 0 && (a->offset > size || a->length > size - a->offset)) {
    return static_cast<int>(
        refuse(dev, VERR_INVALID_PARAMETER, "pattern write past the window end"));
  }
  int64_t abs = 0;
  return bd_window_to_abs(dev, base, a->offset, static_cast<uint64_t>(a->length), &abs);
}
