// The sector layer: stacked right above a level that takes only whole sectors of the device's
// sector size (block devices and fixed-size images, kinds 5 and 6, and the write cache), it
// splits a request into head, middle and tail: the middle goes down straight from and into the
// caller's buffer, a head or tail sector is read whole into a one-sector buffer, and a write
// patches it and writes it back. The window above has already cut the request at the device's
// end and placed it at an absolute offset; a last sector that the device's end cuts is read and
// written only up to that end. A write holds the sectors it touches in the process-wide order by
// identity (bd_order.h) for its span, so two handles of one device never undo each other's
// writes with a read-modify-write of the same sector.
#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "libblock/bd.h"
#include "libblock/bd_drv.h"
#include "libblock/bd_order.h"
#include "libblock/internal/bd_priv.h"

namespace {

struct bd_sector {
  bd_layer layer;  // first: the level below
};

const bd_node& below(void* priv) { return static_cast<bd_sector*>(priv)->layer.lower; }

// One sector at so for a head or tail: asks for the whole sector and needs at least `need`
// bytes back. 0, or -1 with the device's record filled.
int sector_read(bd_dev* dev, const bd_node& lo, int64_t so, uint8_t* sec, int64_t need,
                const char* fmt) {
  const int64_t r = lo.drv->read(dev, lo.priv, so, sec, static_cast<size_t>(dev->sector_size));
  if (r < 0) return -1;
  if (r < need) {
    ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE, fmt, static_cast<long long>(so),
             static_cast<int>(need), static_cast<int>(r));
    return -1;
  }
  return 0;
}

// Head, middle and tail at absolute offset o.
int64_t read_at(bd_dev* dev, const bd_node& lo, int64_t o, uint8_t* buf, size_t len) {
  const int32_t s = dev->sector_size;
  alignas(64) uint8_t sec[4096];
  size_t done = 0;
  if (o % s != 0 && len > 0) {
    const int64_t so = o - o % s;
    const size_t skip = static_cast<size_t>(o - so);
    const size_t n = std::min(len, static_cast<size_t>(s) - skip);
    if (sector_read(dev, lo, so, sec, static_cast<int64_t>(skip + n),
                    "head read failed: offset=%lld exp=%d got=%d") != 0) {
      return -1;
    }
    memcpy(buf, sec + skip, n);
    done = n;
  }
  const size_t mid = (len - done) / s * s;
  if (mid > 0) {
    const int64_t r = lo.drv->read(dev, lo.priv, o + done, buf + done, mid);
    if (r < 0) return -1;
    if (static_cast<size_t>(r) != mid) {
      ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE, "middle read failed: offset=%lld exp=%d got=%d",
               static_cast<long long>(o + done), static_cast<int>(mid), static_cast<int>(r));
      return -1;
    }
    done += mid;
  }
  if (done < len) {
    const int64_t to = o + static_cast<int64_t>(done);
    if (sector_read(dev, lo, to, sec, static_cast<int64_t>(len - done),
                    "tail read failed: offset=%lld exp=%d got=%d") != 0) {
      return -1;
    }
    memcpy(buf + done, sec, len - done);
  }
  return static_cast<int64_t>(len);
}

// Reads the sector at so, patches n bytes at skip and writes back what of the sector lies before
// the device's end. 0, or -1 with the record filled.
int rmw_sector(bd_dev* dev, const bd_node& lo, int64_t so, size_t skip, const uint8_t* data,
               size_t n, const char* which) {
  const int32_t s = dev->sector_size;
  alignas(64) uint8_t sec[4096];
  // The bytes of the sector the device has: all of them but for a last sector its end cuts.
  const int64_t have = std::max<int64_t>(static_cast<int64_t>(skip + n),
                                         std::min<int64_t>(s, dev->size - so));
  int64_t r = lo.drv->read(dev, lo.priv, so, sec, static_cast<size_t>(s));
  if (r < 0) return -1;
  if (r < have) {
    ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE, "%s r-m-w read failed: offset=%lld exp=%d got=%d",
             which, static_cast<long long>(so), static_cast<int>(have), static_cast<int>(r));
    return -1;
  }
  const int64_t back = std::min<int64_t>(r, s);
  memcpy(sec + skip, data, n);
  r = lo.drv->write(dev, lo.priv, so, sec, static_cast<size_t>(back));
  if (r < 0) return -1;
  if (r != back) {
    ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE,
             "%s r-m-w write failed: offset=%lld exp=%d got=%d", which,
             static_cast<long long>(so), static_cast<int>(back), static_cast<int>(r));
    return -1;
  }
  return 0;
}

// A failure after part of a write landed gives the count that landed: a write never reports
// failure once it changed bytes (the record keeps the reason).
int64_t landed(size_t done) { return done > 0 ? static_cast<int64_t>(done) : -1; }

int64_t write_at(bd_dev* dev, const bd_node& lo, int64_t o, const uint8_t* data, size_t len) {
  const int32_t s = dev->sector_size;
  size_t done = 0;
  if (o % s != 0 && len > 0) {
    const int64_t so = o - o % s;
    const size_t skip = static_cast<size_t>(o - so);
    const size_t n = std::min(len, static_cast<size_t>(s) - skip);
    if (rmw_sector(dev, lo, so, skip, data, n, "head") != 0) return -1;
    done = n;
  }
  const size_t mid = (len - done) / s * s;
  if (mid > 0) {
    const int64_t r = lo.drv->write(dev, lo.priv, o + done, data + done, mid);
    if (r < 0) return landed(done);
    if (static_cast<size_t>(r) != mid) {
      ERRP_SET(&dev->errp, VERR_GENERAL_FAILURE, "middle write failed: offset=%lld exp=%d got=%d",
               static_cast<long long>(o + done), static_cast<int>(mid), static_cast<int>(r));
      return landed(done + static_cast<size_t>(r));
    }
    done += mid;
  }
  if (done < len && rmw_sector(dev, lo, o + done, 0, data + done, len - done, "tail") != 0) {
    return landed(done);
  }
  return static_cast<int64_t>(len);
}

int64_t sec_read(bd_dev* dev, void* priv, int64_t off, void* buf, size_t len) {
  if (off < 0) return bd_pass_read(dev, priv, off, buf, len);
  return read_at(dev, below(priv), off, static_cast<uint8_t*>(buf), len);
}

// The sectors bytes [off, off + len) touch, as a range of the device's storage. The window above
// has cut the request at the device's end.
bd_order_range sectors_of(const bd_dev* dev, int64_t off, size_t len) {
  const int64_t s = dev->sector_size;
  const int64_t end = off + static_cast<int64_t>(len);
  const int64_t up = end % s == 0 ? 0 : s - end % s;
  return bd_order_range{dev->ident, off - off % s, end > INT64_MAX - up ? INT64_MAX : end + up};
}

// A write holds the sectors it touches in the process-wide order of the device's storage for its
// span: another handle's read-modify-write of one of them, reading the sector before this write
// and writing it back after, would undo it. Whole sectors are held as well, as such a
// read-modify-write undoes them just the same.
int64_t sec_write(bd_dev* dev, void* priv, int64_t off, const void* buf, size_t len) {
  if (off < 0) return bd_pass_write(dev, priv, off, buf, len);
  const bd_order_range r = sectors_of(dev, off, len);
  const qv::order_hold hold(&r, 1);
  return write_at(dev, below(priv), off, static_cast<const uint8_t*>(buf), len);
}

// No options: stacked over whatever takes whole sectors.
void* sec_open(const char*, bd_open_arg* arg) {
  auto* s = new (std::nothrow) bd_sector{arg->lower};
  if (s == nullptr) ERRP_SET(&arg->dev->errp, VERR_NO_MEMORY, nullptr);
  return s;
}

int sec_close(void* priv) {
  delete static_cast<bd_sector*>(priv);
  return 0;
}

// A level that takes only whole sectors of the device's sector size: a block device or an image of
// fixed size whose driver does not take any bytes at any offset itself.
bool takes_sectors(const bd_stack_plan& p, const bd_opts&) {
  return (p.dev->kind == BD_KIND_BDEV || p.dev->kind == BD_KIND_IMAGE) &&
         (p.dev->drv->caps & BD_CAP_BYTE_UNITS) == 0;
}

const bd_drv kSectorLayer = bd_layer_record(
    {.name = "sector", .open = sec_open, .close = sec_close, .read = sec_read, .write = sec_write});

}  // namespace

const bd_layer_desc bd_sector_desc = {
    .name = "sector", .keys = {}, .when = takes_sectors, .record = &kSectorLayer};
