// Writers ordered by the identity of what they update. Several handles of one device are the
// normal case, each opened by its own connection; what two of them can both update on disk (one
// sector of a read-modify-write, a RAID stripe's data with its parity) must be updated by one
// writer at a time, whichever handle each comes through. This is the process-wide place that
// orders them: a writer holds the byte ranges of the storage it is about to change, named by the
// storage's identity and never by a handle, for the span of its update; a writer whose ranges
// overlap ranges another thread holds waits until they are let go, and writers of other ranges
// go on at once.
//
// Identity: a local file by its file system and inode, a host block device by its device number
// (two device nodes of one disk are one), a storage known only by name by a digest of its
// driver's name and the URL it opened, and a storage that belongs to one handle alone (a memory
// disk) by nothing, which orders nothing. A remote disk is named by what its server answers for
// the handle it opened together with the server's kernel (bd_kernel_id), so every spelling of
// its URL, every server of one kernel (in whatever network namespace) and every start of a server
// give one name, and one that this kernel serves by the identity a local open gets. Offsets are
// absolute on that storage: whoever holds through a device's window adds the window's start
// (bd_order_ident).
//
// Thread safety: every call may come from any thread. A thread holds a set of ranges at once
// (all or none), so two holders never wait for each other in a circle. Ranges that overlap only
// ranges the same thread already holds do not make it wait: a level below holds again what a
// level above holds (the sector layer under a RAID set holding its member's stripe). A thread
// that holds ranges and waits for more does so only for the storage below what it holds (a set's
// members under the set, a member's sectors under the member), never above.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/os/os_file.h"

struct bd_dev;

// Identity kinds.
inline constexpr uint32_t BD_IDENT_NONE = 0;    // one handle's own storage: nothing to order
inline constexpr uint32_t BD_IDENT_FILE = 1;    // a: st_dev, b: st_ino
inline constexpr uint32_t BD_IDENT_BDEV = 2;    // a: st_rdev
inline constexpr uint32_t BD_IDENT_NAME = 3;    // a, b: the digest of a name
// A set of members of this process, as a whole (a, the address of its record while it lives):
// what orders the writes of its handles, whatever names they reach its members by.
inline constexpr uint32_t BD_IDENT_SET = 4;

// Who named a storage (bd_ident::namer): this kernel.
inline constexpr uint64_t BD_NAMER_HERE = 1;

struct bd_ident {
  uint32_t kind;
  uint64_t a;
  uint64_t b;
  // What else the identity tells, which orders no writer (== compares kind, a and b alone: two
  // opens of one storage at once always agree on them):
  // The storage's own mark of this very file or disk (os_fd_mark), which a new file or disk under
  // a number the system hands out again does not share; 0 where the storage gives none.
  uint64_t mark = 0;
  // Whose names a and b are: BD_NAMER_HERE for this kernel's device and inode numbers (also
  // through a server of this kernel); a digest of another kernel's id, or of a server's host and
  // port where it names no kernel, for the numbers that kernel gives its storages; 0 for a name
  // that tells no storage from another (a URL, a driver's name). One storage reached through
  // two kernels carries two names.
  uint64_t namer = 0;
  // How a device reaches the storage, not part of the identity (never compared): through a
  // remote connection to this very process's own server. A writer that held the storage's bytes
  // and then waited for that server would wait for itself: a RAID set refuses such a member.
  bool served_here = false;
};

inline bool operator==(const bd_ident& x, const bd_ident& y) {
  return x.kind == y.kind && x.a == y.a && x.b == y.b;
}

// Whether x and y name the very same file or disk: one storage (kind, a and b equal; a storage of
// no identity is nothing else) with the same mark, so that a later file under a reused number is
// another. Two names of one storage through two kernels are not the same name.
bool bd_ident_same(const bd_ident& x, const bd_ident& y);
// Whether x and y are known to be two storages: one of them is a storage of one handle alone, or
// one kernel names both (the same namer) and their numbers, or their marks where both have one,
// differ. Names through other kernels, and names that tell nothing, may reach one storage: they
// are never known to be two.
bool bd_ident_two(const bd_ident& x, const bd_ident& y);

// Bytes [lo, hi) of one storage.
struct bd_order_range {
  bd_ident id;
  int64_t lo;
  int64_t hi;
};

// The identity of an open OS file (its stat, with its mark, named by this kernel): 0, or -1
// when the file cannot say.
int bd_ident_of_file(os_file* f, bd_ident* out);
// The identity of a storage known by name: kind BD_IDENT_NAME, the digest of what and text; its
// namer 0 (a name tells no storage from another).
bd_ident bd_ident_of_name(const char* what, const char* text);
// The identity of a storage that a server of another kernel names st (its kind, numbers and mark
// as that server's order gives them): kind BD_IDENT_NAME, the digest of that kernel's id
// (kernel, 32 hex digits) and st's numbers, with st's mark, named by that kernel where st is a
// file or a device. A server that answers no kernel ("" or NULL) is named by host (in lower case)
// and port instead. Every server of one kernel, and every start of one, gives the same name.
bd_ident bd_ident_served(const char* kernel, const char* host, unsigned port, const bd_ident& st);
// The identity of the storage an open device stands on and the absolute offset of its window's
// start (what a window-relative offset of the device is moved by).
void bd_order_ident(bd_dev* dev, bd_ident* id, int64_t* base);

// This process's id as a serving instance: 32 lower-case hex digits from the kernel's random
// source, made on the first call and the same for the process's life; any thread. A server
// answers it to its clients, and the remote-disk driver compares a server's answer with it to
// know a storage that this very process serves (whose identity is then the one a local open
// gets).
const char* bd_self_id();
// This kernel's id as its serving instances answer it: the running kernel's boot id as 32
// lower-case hex digits (os_boot_id), read on the first call and kept; "" where it cannot be
// read. Any thread. Every process of the kernel has this one, whatever its network or mount
// namespace, and no other kernel has it (a machine cloned from this one included, since a boot
// makes it anew), so a remote-disk driver whose server answers this very id names the storage the
// server opened as a local open would: device and inode numbers are the kernel's own.
const char* bd_kernel_id();

namespace qv {

// Holds ranges of the process-wide order for a scope. Holding nothing until hold; let go by
// release or the destructor.
class order_hold {
 public:
  order_hold() = default;
  order_hold(const bd_order_range* r, size_t n) { hold(r, n); }
  ~order_hold() { release(); }
  order_hold(const order_hold&) = delete;
  order_hold& operator=(const order_hold&) = delete;

  // Waits until none of r[0..n) overlaps a range another thread holds, then holds them all.
  // Ranges of no identity or no length are left out. The array stays the caller's and must not
  // change until the ranges are let go. A hold that holds lets its ranges go first.
  void hold(const bd_order_range* r, size_t n);
  void release();

 private:
  // Whether this hold's ranges overlap those of o.
  bool meets(const order_hold& o) const;

  // Read and written under the process-wide table's lock while held.
  const bd_order_range* ranges_ = nullptr;
  size_t count_ = 0;
  const void* owner_ = nullptr;
  order_hold* prev_ = nullptr;
  order_hold* next_ = nullptr;
  bool held_ = false;
};

}  // namespace qv
