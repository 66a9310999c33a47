// Admission before login: the networks a connection is counted in, their shares, and the one
// rule that decides whose place a newcomer may take (see the header).
#include "libqvsd/sd_srv_admit.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "libpal/env/pl_border.h"
#include "libpal/hash/siphash.h"

namespace {

// The key of a network: its kind, its family and the bytes of its prefix (the rest zero).
uint64_t net_key(srv_net_kind kind, uint8_t family, const uint8_t* prefix, size_t bytes) {
  uint8_t b[2 + 16] = {static_cast<uint8_t>(kind), family};
  if (bytes > 0) memcpy(b + 2, prefix, bytes);
  return hash_siphash24(b, sizeof b);
}

// The address bytes of peer as IPv4 (4 bytes, an IPv4-mapped IPv6 address too) or IPv6 (16):
// the count, or 0 for another family.
size_t addr_bytes(const os_ipaddr* peer, uint8_t out[16]) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  switch (!os_ipaddr_is_empty(peer) ? os_ipaddr_family(peer) : OS_FAMILY_NONE) {
    case OS_FAMILY_IPV4:
      memcpy(out, &peer->u.v4.addr, 4);
      return 4;
    case OS_FAMILY_IPV6:
      if (memcmp(peer->u.v6.addr, kMapped, sizeof kMapped) == 0) {
        memcpy(out, peer->u.v6.addr + 12, 4);
        return 4;
      }
      memcpy(out, peer->u.v6.addr, 16);
      return 16;
    default:
      return 0;
  }
}

// The prefix bytes of each level, narrowest first: an IPv4 address, /24, /16; an IPv6 /64,
// /56, /48.
constexpr size_t kPrefix4[SRV_NET_LEVELS] = {4, 3, 2};
constexpr size_t kPrefix6[SRV_NET_LEVELS] = {8, 7, 6};
constexpr srv_net_kind kLevelKind[SRV_NET_LEVELS] = {srv_net_kind::address, srv_net_kind::block,
                                                     srv_net_kind::network};

// Whether a newcomer that has said voice may take the place of one that has said theirs.
bool outranks(srv_voice voice, srv_voice theirs) {
  return voice == srv_voice::spoken || theirs == srv_voice::silent;
}

}  // namespace

srv_stranger srv_stranger_of(const os_ipaddr* peer) {
  srv_stranger s;
  uint8_t a[16];
  const size_t n = addr_bytes(peer, a);
  if (n == 0) {
    // Of no family the places count: all such as one address.
    s.net[0] = {srv_net_kind::address, net_key(srv_net_kind::address, 0, a, 0)};
    s.levels = 1;
    return s;
  }
  const size_t* prefix = n == 4 ? kPrefix4 : kPrefix6;
  for (int i = 0; i < SRV_NET_LEVELS; i++) {
    s.net[i] = {kLevelKind[i], net_key(kLevelKind[i], static_cast<uint8_t>(n), a, prefix[i])};
  }
  s.levels = SRV_NET_LEVELS;
  return s;
}

srv_stranger srv_stranger_of_account(uint32_t uid) {
  srv_stranger s;
  uint8_t b[4];
  memcpy(b, &uid, sizeof b);
  s.net[0] = {srv_net_kind::account, net_key(srv_net_kind::account, 0, b, sizeof b)};
  s.levels = 1;
  return s;
}

srv_stranger srv_stranger_loopback() {
  srv_stranger s;
  s.net[0] = {srv_net_kind::loopback, net_key(srv_net_kind::loopback, 0, nullptr, 0)};
  s.levels = 1;
  return s;
}

char* srv_net_text(const os_ipaddr* peer, uint32_t uid, srv_net_kind kind, char* out, size_t size) {
  if (size == 0) return out;
  if (kind == srv_net_kind::account) {
    snprintf(out, size, "local account %u", uid);
    return out;
  }
  if (kind == srv_net_kind::loopback) {
    snprintf(out, size, "%s", "the loopback network");
    return out;
  }
  uint8_t a[16] = {};
  const size_t n = addr_bytes(peer, a);
  const int level = kind == srv_net_kind::address ? 0 : kind == srv_net_kind::block ? 1 : 2;
  const size_t keep = n == 4 ? kPrefix4[level] : kPrefix6[level];
  if (n == 0) {
    snprintf(out, size, "%s", "?");
    return out;
  }
  memset(a + keep, 0, n - keep);
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(n == 4 ? AF_INET : AF_INET6, a, text, sizeof text) == nullptr) text[0] = '\0';
  if (n == 4 && level == 0) {
    snprintf(out, size, "%s", text);
  } else {
    snprintf(out, size, "%s/%zu", text, keep * 8);
  }
  return out;
}

int srv_admit_room(const srv_admit_caps& caps, int others) {
  if (caps.clients <= 0) return std::max(caps.room, 0);
  const int left = std::max(caps.clients - std::max(others, 0), 0);
  return caps.room > 0 ? std::min(caps.room, left) : left;
}

int srv_admit_share(const srv_admit_caps& caps, srv_net_kind kind) {
  const int address = std::max(caps.per_address, 0);
  const bool one = kind == srv_net_kind::address || kind == srv_net_kind::account ||
                   kind == srv_net_kind::loopback;
  if (caps.room <= 0) return one ? address : 0;
  // What one network may hold: a quarter of the room, never all of a room of two or more.
  const int most = std::max(caps.room / 4, 1);
  const int own = address > 0 ? std::min(address, most) : most;
  if (one) return own;
  if (kind == srv_net_kind::block) return std::min(std::max(own, caps.room / 8), most);
  return most;
}

// ---- srv_admit ----

void srv_admit::link(srv_place* p) {
  list& l = list_of(p->voice);
  p->order = ++order_;
  p->prev = l.last;
  p->next = nullptr;
  (l.last != nullptr ? l.last->next : l.first) = p;
  l.last = p;
}

void srv_admit::unlink(srv_place* p) {
  list& l = list_of(p->voice);
  (p->prev != nullptr ? p->prev->next : l.first) = p->next;
  (p->next != nullptr ? p->next->prev : l.last) = p->prev;
  p->prev = p->next = nullptr;
}

int srv_admit::held(const srv_net& net) const {
  const auto it = held_.find(net.key);
  return it != held_.end() ? it->second : 0;
}

bool srv_admit::in_login(const srv_place* p, uint64_t now) const {
  if (!p->held || p->voice != srv_voice::spoken || p->spent) return false;
  // Owed an answer: the service's time is not its peer's turn.
  if (p->replied_ms == 0 || p->heard_ms > p->replied_ms) return true;
  const uint64_t rtt = std::min(p->rtt_ms, SRV_ADMIT_RTT_MAX_MS);
  return now < p->replied_ms + SRV_ADMIT_TURN_MS + 2 * rtt;
}

bool srv_admit::protected_at(const srv_place* p, uint64_t now, bool at_share) const {
  if (!p->held || p->voice != srv_voice::spoken) return false;
  if (at_share && now < p->spoke_ms + SRV_ADMIT_LOGIN_MS) return true;
  return in_login(p, now);
}

srv_place* srv_admit::victim_in(const srv_stranger& who, int at, srv_voice voice,
                                uint64_t now) const {
  const uint64_t key = who.net[at].key;
  for (const srv_voice theirs : {srv_voice::silent, srv_voice::piece, srv_voice::spoken}) {
    if (!outranks(voice, theirs)) continue;
    for (srv_place* p = lists_[static_cast<int>(theirs)].first; p != nullptr; p = p->next) {
      if (p->who.levels > at && p->who.net[at].key == key && !protected_at(p, now, true)) {
        return p;
      }
    }
  }
  return nullptr;
}

srv_place* srv_admit::victim_in_room(const srv_stranger& who, srv_voice voice, uint64_t now) const {
  const auto widest = [](const srv_place* p) { return p->who.net[p->who.levels - 1].key; };
  const uint64_t own = who.net[who.levels - 1].key;
  const int own_count = held(who.net[who.levels - 1]);
  int top_other = 0;
  for (const list& l : lists_) {
    for (const srv_place* p = l.first; p != nullptr; p = p->next) {
      if (widest(p) != own) top_other = std::max(top_other, network_count(p));
    }
  }
  // A network that would hold as many as any other with the newcomer gives its own place, when
  // it has one to give (a login in progress of its own is its equal's).
  if (own_count > 0 && own_count + 1 >= top_other) {
    for (const srv_voice theirs : {srv_voice::silent, srv_voice::piece, srv_voice::spoken}) {
      if (!outranks(voice, theirs)) continue;
      for (srv_place* p = lists_[static_cast<int>(theirs)].first; p != nullptr; p = p->next) {
        if (widest(p) == own && !in_login(p, now)) return p;
      }
    }
  }
  // Else the network holding the most, of the places it may take: only of a network that holds
  // more than the newcomer's, and a login in progress only of one that holds at least two more;
  // of one network its others first, then its oldest login.
  srv_place* best = nullptr;
  int best_count = 0;
  bool best_free = false;
  for (const srv_voice theirs : {srv_voice::silent, srv_voice::piece, srv_voice::spoken}) {
    if (!outranks(voice, theirs)) continue;
    for (srv_place* p = lists_[static_cast<int>(theirs)].first; p != nullptr; p = p->next) {
      const int count = network_count(p);
      const bool free = !in_login(p, now);
      if (count < own_count + (free ? 1 : 2)) continue;
      if (count > best_count || (count == best_count && free && !best_free)) {
        best = p;
        best_count = count;
        best_free = free;
      }
    }
  }
  return best;
}

srv_verdict srv_admit::judge(const srv_admit_caps& caps, const srv_stranger& who, srv_voice voice,
                             int live, uint64_t now) const {
  srv_verdict v;
  // The contexts that wait for no login: logged in, kept for a re-attach, or ending.
  const int others = std::max(live - total_, 0);
  if (caps.clients > 0 && others >= caps.clients) {
    v.what = srv_verdict::refuse;
    v.cap = srv_cap::clients;
    v.limit = caps.clients;
    return v;
  }
  srv_admit_caps there = caps;
  there.room = srv_admit_room(caps, others);
  for (int i = 0; i < who.levels; i++) {
    const int share = srv_admit_share(there, who.net[i].kind);
    if (share <= 0 || held(who.net[i]) < share) continue;
    // The narrowest level at its share: only a place of its own may be taken.
    v.place = victim_in(who, i, voice, now);
    v.what = v.place != nullptr ? srv_verdict::take : srv_verdict::refuse;
    v.cap = srv_cap::share;
    v.level = i;
    v.limit = share;
    return v;
  }
  if (there.room > 0 && total_ >= there.room && who.levels > 0) {
    v.place = victim_in_room(who, voice, now);
    v.what = v.place != nullptr ? srv_verdict::take : srv_verdict::refuse;
    // The room max_prelogin_clients gives, or the fewer places max_clients leaves.
    const bool by_clients = caps.clients > 0 && (caps.room <= 0 || there.room < caps.room);
    v.cap = by_clients ? srv_cap::clients : srv_cap::room;
    v.limit = by_clients ? caps.clients : caps.room;
  }
  return v;
}

bool srv_admit::enter(srv_place* p) {
  if (p->held || p->who.levels <= 0) return p->held;
  int n = 0;
  auto* held = &held_;  // the lambda runs here
  const bool ok = pl_border_void([&] {
    for (; n < p->who.levels; n++) {
      p->count[n] = &(*held)[p->who.net[n].key];
      ++*p->count[n];
    }
  });
  if (!ok) {
    for (int i = 0; i < n; i++) {
      if (--*p->count[i] == 0) held_.erase(p->who.net[i].key);
      p->count[i] = nullptr;
    }
    return false;
  }
  p->held = true;
  total_++;
  link(p);
  return true;
}

void srv_admit::leave(srv_place* p) {
  if (!p->held) return;
  unlink(p);
  for (int i = 0; i < p->who.levels; i++) {
    if (--*p->count[i] == 0) held_.erase(p->who.net[i].key);
    p->count[i] = nullptr;
  }
  total_--;
  p->held = false;
}

void srv_admit::speak(srv_place* p, srv_voice voice, uint64_t now) {
  if (voice == p->voice) return;
  if (voice == srv_voice::spoken && p->spoke_ms == 0) p->spoke_ms = p->heard_ms = now;
  if (!p->held) {
    p->voice = voice;
    return;
  }
  unlink(p);
  p->voice = voice;
  link(p);
}

void srv_admit::replied(srv_place* p, uint64_t now, uint32_t rtt_ms) {
  p->replied_ms = now;
  if (rtt_ms != 0) p->rtt_ms = rtt_ms;
}

void srv_admit::heard(srv_place* p, uint64_t now) {
  if (p->voice == srv_voice::spoken && now > p->heard_ms) p->heard_ms = now;
}

void srv_admit::stepped(srv_place* p, srv_step step, bool ok) {
  if (p->spent) return;
  bool in_order = false;
  switch (step) {
    case srv_step::probe:
      in_order = p->step == srv_step::none;
      break;
    case srv_step::password:
    case srv_step::challenge:
      in_order = p->step == srv_step::none || p->step == srv_step::probe;
      break;
    case srv_step::answer:
      in_order = p->step == srv_step::challenge;
      break;
    case srv_step::none:
    case srv_step::other:
      break;
  }
  p->spent = !ok || !in_order;
  p->step = step;
}
