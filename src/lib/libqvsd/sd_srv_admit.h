// Admission before login: which connection not yet logged in may hold one of the places that
// such connections share, and whose place a newcomer takes when the one it needs is full. One
// rule decides it, here and nowhere else:
//
//   A stranger is its network. A connection's places are counted at every level of the network
//   it comes from: an IPv4 address, its /24 and its /16; an IPv6 /64, its /56 and its /48 (an
//   IPv4-mapped address as IPv4); a connection from the machine itself by its local account, or
//   where its owner cannot be read from the loopback network as one. The room is the places that
//   are there: max_prelogin_clients, or fewer where max_clients leaves fewer beside the contexts
//   that wait for no login. Each level holds at most its share of the room: a /16 or /48 a
//   quarter, a /24 or /56 an eighth, an address or an account max_prelogin_per_ip (a wider level
//   never less than the level it holds), and none more than a quarter: so what one network
//   holds leaves the rest of the room to the others, and no address and no network holds every
//   place of a room of two or more.
//
//   A login in progress is a connection that has spoken (its first unit whole: a request's
//   frame, a TLS hello's first record) and goes on with the steps of a login in their order (the
//   probe once, then "init", or "init2" and then "init3"), each within its turn: while the
//   service owes it an answer (its step came whole after the last reply went: the time the
//   service takes is not its peer's), and then for a turn of its peer (SRV_ADMIT_TURN_MS and two
//   of its round trips, each counted up to SRV_ADMIT_RTT_MAX_MS) from each reply (a TLS
//   handshake's flight is one). A step out of order or that fails (an unknown user, a wrong key,
//   a locked address, the probe's refusal), or a request answered as no step of a login (or not
//   answered), ends it for good: its place stays its own, but nothing shields it any more.
//
//   A newcomer at the share of one of its levels takes only a place of that level (of its
//   narrowest level at its share): a network at its share takes only its own places, and its
//   flood costs the others nothing. It takes no login in progress there, and no place whose
//   connection spoke less than SRV_ADMIT_LOGIN_MS ago (each place it took would cost a thread
//   and, over TLS, a handshake's key exchange: a network at its share turns its places over no
//   faster than that).
//   Past the room, a newcomer takes a place of the network (its widest level) holding the most,
//   or of its own when its own would hold as many and has a place it may take. A login in
//   progress is shielded only among equals: from newcomers of networks that would then hold as
//   many places as its own. So a newcomer whose network holds at least two places fewer than the
//   network holding the most takes one of that network's places, protected or not (its others
//   first, then its oldest login): a network that holds nothing always gets a place while
//   another holds two or more, and a few networks that keep their places talking cannot keep
//   the rest out.
//   Within the places it may take, what has spoken outranks what is silent, and a piece
//   outranks silence: a newcomer that has spoken takes a silent one's place first, then one that
//   sent a piece, then one that has spoken; one that sent a piece takes only a silent one's; a
//   silent one only another silent one's (a client whose connection the kernel handed over a
//   moment before its first bytes looks so). The oldest of a kind goes first. A newcomer that
//   finds nothing it may take is refused, and says which cap held.
//   max_clients caps every context before all of this: with every context it allows taken by
//   ones that wait for no login, a newcomer is refused.
//
// The module only decides and counts: the pool (sd_srv_pool.cc) holds one srv_admit under its
// lock, asks it at each accept, carries the verdict out (ends the connection whose place is
// taken, or closes the newcomer), and tells it what each place's connection sends, when its
// replies go and what step of a login each answered. It reads no socket and no clock of its
// own, so a test drives it with a clock of its own (sd_srv_admit_test.cc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "libpal/network/os_ipaddr.h"

// How long a place whose connection has spoken stays with it from its own network's newcomers
// at the network's share; the turn a login's peer has after each reply, beside two of its round
// trips, each counted up to SRV_ADMIT_RTT_MAX_MS.
inline constexpr uint64_t SRV_ADMIT_LOGIN_MS = 2000;
inline constexpr uint64_t SRV_ADMIT_TURN_MS = 50;
inline constexpr uint32_t SRV_ADMIT_RTT_MAX_MS = 1000;

// What a connection waiting for its login has sent.
enum class srv_voice : uint8_t {
  silent,  // not a byte
  piece,   // a piece of its first unit
  spoken,  // its first unit whole
};

// What a request of a connection waiting for its login was answered as.
enum class srv_step : uint8_t {
  none,       // no step yet
  probe,      // the probe ("init" for the user ":")
  password,   // "init" for a user
  challenge,  // "init2"
  answer,     // "init3"
  other,      // anything else: answered as no step of a login, or not answered at all
};

// A level of the network a connection comes from; its kind gives its share.
enum class srv_net_kind : uint8_t {
  address,   // an IPv4 address, an IPv6 /64
  block,     // an IPv4 /24, an IPv6 /56
  network,   // an IPv4 /16, an IPv6 /48
  account,   // a local account of the machine itself
  loopback,  // the machine's loopback network, for a connection whose owner is not known
};

inline constexpr int SRV_NET_LEVELS = 3;

struct srv_net {
  srv_net_kind kind;
  uint64_t key;  // names the network: a keyed hash of its kind and prefix, so equal keys are
                 // one network but by a chance no peer can steer
};

// Where a connection comes from: its levels, narrowest first (levels of them).
struct srv_stranger {
  srv_net net[SRV_NET_LEVELS];
  int levels = 0;
};

// The key of the widest level of who (its network, or its account): what lines about it are
// counted by (liblog/log_limit.h); 0 for a stranger of no levels.
inline uint64_t srv_network_key(const srv_stranger& who) {
  return who.levels > 0 ? who.net[who.levels - 1].key : 0;
}

// The stranger of a peer address (IPv4, IPv6 or IPv4-mapped) by its networks; no levels for an
// address of another family.
srv_stranger srv_stranger_of(const os_ipaddr* peer);
// A connection from the machine itself whose local account is uid, and one whose owner cannot
// be read that comes from the loopback network.
srv_stranger srv_stranger_of_account(uint32_t uid);
srv_stranger srv_stranger_loopback();
// The text of the level of kind of a stranger from peer (or of the account uid) for log lines
// into out (size bytes; returns out): "10.1.0.0/16", "2001:db8:1::/48", "10.1.2.3",
// "local account 65534", "the loopback network".
char* srv_net_text(const os_ipaddr* peer, uint32_t uid, srv_net_kind kind, char* out, size_t size);

// The caps the places are derived from (the configuration's, as it stands at the accept).
struct srv_admit_caps {
  int clients = 0;      // max_clients: contexts in all, logged in or not (0: none)
  int room = 0;         // the places of connections not logged in (qvsd_conf_prelogin_max; 0: none)
  int per_address = 0;  // max_prelogin_per_ip (0: none)
};

// The places there are for connections waiting for a login under caps, beside others contexts
// that wait for none (0: no cap).
int srv_admit_room(const srv_admit_caps& caps, int others);
// The most places a level of kind may hold under caps, caps.room being the places there are (0:
// no cap).
int srv_admit_share(const srv_admit_caps& caps, srv_net_kind kind);

// The place of one connection waiting for its login. Its owner (a connection context; a test's
// record) sets who, voice and the times, and keeps it where it is while it is held; the rest is
// the module's. Read and written under the lock of the srv_admit that holds it.
struct srv_place {
  void* owner = nullptr;  // its owner's record, for the owner to find it by
  srv_stranger who;
  srv_voice voice = srv_voice::silent;
  uint64_t spoke_ms = 0;    // when its first unit was whole (monotonic ms)
  uint64_t heard_ms = 0;    // when its peer's last step was whole (its first unit's included)
  uint64_t replied_ms = 0;  // when its last reply went (0: none yet)
  uint32_t rtt_ms = 0;      // its peer's round trip, as the kernel measured it (0: not known)
  // The module's.
  srv_step step = srv_step::none;  // the last step of a login it was answered
  bool spent = false;              // no login in progress any more (see the file comment)
  bool held = false;
  uint64_t order = 0;  // the order it took its place, or its voice last changed
  srv_place* prev = nullptr;
  srv_place* next = nullptr;
  int* count[SRV_NET_LEVELS] = {};  // the counts of its levels
};

// Which cap a verdict other than admit is about.
enum class srv_cap : uint8_t {
  clients,  // max_clients
  room,     // the places in all
  share,    // the share of one of the newcomer's levels (level)
};

struct srv_verdict {
  enum kind : uint8_t {
    admit,   // a place is free for it
    take,    // it takes the place of place, which goes
    refuse,  // nothing it may take: it is closed
  } what = admit;
  srv_place* place = nullptr;   // take: whose place
  srv_cap cap = srv_cap::room;  // take, refuse: the cap at its limit
  int level = -1;               // cap share: the newcomer's level (index into who.net)
  int limit = 0;                // the cap's value
};

class srv_admit {
 public:
  srv_admit() = default;
  srv_admit(const srv_admit&) = delete;
  srv_admit& operator=(const srv_admit&) = delete;

  // The verdict for a newcomer from who whose peer has said voice, at now, with live contexts
  // in all (logged in or not). Changes nothing.
  srv_verdict judge(const srv_admit_caps& caps, const srv_stranger& who, srv_voice voice, int live,
                    uint64_t now) const;
  // p (its who, voice and spoke_ms set) takes a place, the newest; after a take verdict, once
  // the place taken has been given up. false without memory (nothing changed).
  [[nodiscard]] bool enter(srv_place* p);
  // p gives its place up (logged in, closed, or its place taken). Nothing when it holds none.
  void leave(srv_place* p);
  // What the peer of p has sent now: a place that changes its voice goes behind the others of
  // that voice.
  void speak(srv_place* p, srv_voice voice, uint64_t now);
  // A reply of p's connection has gone at now (a flight of its TLS handshake); rtt_ms its
  // peer's round trip (0: not known).
  void replied(srv_place* p, uint64_t now, uint32_t rtt_ms);
  // A request of p's peer is whole at now: the service owes it an answer.
  void heard(srv_place* p, uint64_t now);
  // The request heard last was served as step, a step of a login that succeeded (ok) or failed;
  // step other for anything else, or a request left without an answer. (Its reply, if any, is
  // counted by replied.)
  void stepped(srv_place* p, srv_step step, bool ok);
  // Whether p, held, is a login in progress at now (see the file comment).
  bool in_login(const srv_place* p, uint64_t now) const;
  // Whether p, held, keeps its place at now from a newcomer of its own network at its share
  // (at_share): a login in progress, or a place that spoke less than SRV_ADMIT_LOGIN_MS ago;
  // else from any newcomer whose network would then hold as many places as p's: a login in
  // progress.
  bool protected_at(const srv_place* p, uint64_t now, bool at_share) const;
  // The places held in all, and by the network net.
  int total() const { return total_; }
  int held(const srv_net& net) const;

 private:
  struct list {
    srv_place* first = nullptr;
    srv_place* last = nullptr;
  };
  list& list_of(srv_voice v) { return lists_[static_cast<int>(v)]; }
  void link(srv_place* p);
  void unlink(srv_place* p);
  // The place in the level at of who that a newcomer of voice may take at now, or NULL.
  srv_place* victim_in(const srv_stranger& who, int at, srv_voice voice, uint64_t now) const;
  // The place in all that a newcomer from who of voice may take at now, or NULL.
  srv_place* victim_in_room(const srv_stranger& who, srv_voice voice, uint64_t now) const;
  // The places its network (widest level) holds, of a held place.
  static int network_count(const srv_place* p) { return *p->count[p->who.levels - 1]; }

  std::unordered_map<uint64_t, int> held_;  // places per network, of every level
  list lists_[3];                           // held places of each voice, oldest first
  int total_ = 0;
  uint64_t order_ = 0;
};
