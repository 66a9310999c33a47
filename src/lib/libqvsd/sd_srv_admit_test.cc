// Admission before login driven in process with a clock of the test's own: arrival patterns of
// strangers (floods of silent connects, of pieces and of whole first units, from one address,
// one /24, one /16, one /48, many networks and a local account, at given rates) while clients
// log in one after another, each needing its time; every row says how many of 30 logins get in
// and checks that no flood's network ever holds more than its share. Then the networks a peer
// is counted in, and the rule's parts one at a time: the order in which places are taken, the
// time a login keeps its place, and the counts as places come and go.
#include "libqvsd/sd_srv_admit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

os_ipaddr peer_addr(const std::string& text) {
  os_ipaddr a{};
  EXPECT_EQ(1, os_ipaddr_ip_cstr_set(&a, text.c_str(), 0)) << text;
  return a;
}

srv_stranger stranger_from(const std::string& text) {
  const os_ipaddr a = peer_addr(text);
  return srv_stranger_of(&a);
}

// The caps of a service with the defaults: 256 clients, 128 places before login, 10 an address.
constexpr srv_admit_caps kCaps{.clients = 256, .room = 128, .per_address = 10};

// ---- Arrival patterns ----

// What a flood's connection sends: nothing, a piece of its first unit, a whole challenge
// request (answered at once, then never followed up), or a whole TLS hello (answered with the
// handshake's flight, then never followed up).
enum class flood_sends { silent, piece, whole, hello };

struct arrival_flood {
  std::function<srv_stranger(std::mt19937&)> source;
  flood_sends kind;
  int per_s;  // connects a second
};

// A client: from where, whether its first unit comes in two pieces (piece_ms apart, else
// whole), how long its login takes from its first unit whole, and how often a reply of the
// service goes to it meanwhile (each of its steps).
struct arriving_client {
  std::function<srv_stranger()> source;
  uint64_t piece_ms = 0;
  uint64_t login_ms = 20;
  uint64_t step_ms = 10;
  // A busy service: it takes serve_ms to answer each step (its first unit's included), and its
  // peer's next step is whole 5 ms after each answer (step_ms unused).
  uint64_t serve_ms = 0;
};

// One connection of the simulation.
struct sim_conn {
  srv_place place;
  bool is_client = false;
  const arriving_client* c = nullptr;
  uint64_t born = 0;
  uint64_t leaves = 0;      // its flood closes it (the kept connections are reset in turn), or
                            // its login deadline ends it
  uint64_t whole_at = 0;    // a client in pieces: when its unit is whole
  uint64_t next_reply = 0;  // when the service's next reply to it goes (0: none)
  uint64_t next_heard = 0;  // a client of a busy service: when its next step is whole (0: none)
  bool gone = false;
  bool logged_in = false;
};

// A run: floods from time 0, the client's logins one after another from 1 s on (each as soon
// as the one before ended, 30 in all), alongside, when given, a companion client behind the
// same address whose slow logins follow each other the whole time (a NAT's other user).
struct sim_outcome {
  int logged_in = 0;
  int companions = 0, companions_in = 0;
  bool within_shares = true;
};

class admission_sim {
 public:
  admission_sim(const srv_admit_caps& caps, std::vector<arrival_flood> floods, uint32_t seed)
      : caps_(caps), floods_(std::move(floods)), rng_(seed) {}

  sim_outcome run(const arriving_client& cl, const arriving_client* companion, int logins = 30) {
    sim_outcome out;
    uint64_t next_client = 1000;
    sim_conn* current = nullptr;
    int started = 0;
    std::vector<double> due(floods_.size(), 0);
    for (now_ = 0; now_ < 60000 && (started < logins || current != nullptr); now_++) {
      for (size_t i = 0; i < floods_.size(); i++) {
        due[i] += floods_[i].per_s / 1000.0;
        for (; due[i] >= 1; due[i] -= 1) arrive_flood(floods_[i]);
      }
      if (companion != nullptr && (companion_ == nullptr || companion_->gone)) {
        if (companion_ != nullptr) out.companions_in += companion_->logged_in ? 1 : 0;
        companion_ = arrive_client(*companion);
        out.companions++;
      }
      if (current == nullptr && started < logins && now_ >= next_client) {
        current = arrive_client(cl);
        started++;
      }
      step();
      if (current != nullptr && current->gone) {
        out.logged_in += current->logged_in ? 1 : 0;
        current = nullptr;
        next_client = now_ + 10;
      }
      check_shares(&out);
      reap();
    }
    if (companion_ != nullptr && companion_->logged_in) out.companions_in++;
    if (companion_ != nullptr && !companion_->gone) out.companions--;  // cut short by the end
    return out;
  }

 private:
  // Comes in and is judged, as the accept judges; its place taken, or it is closed.
  sim_conn* arrive(std::unique_ptr<sim_conn> c, srv_voice voice) {
    const srv_verdict v = admit_.judge(caps_, c->place.who, voice, admit_.total(), now_);
    if (v.what == srv_verdict::refuse) return nullptr;
    if (v.what == srv_verdict::take) end(owner(v.place));
    c->place.voice = voice;
    c->place.spoke_ms = voice == srv_voice::spoken ? now_ : 0;
    EXPECT_TRUE(admit_.enter(&c->place));
    conns_.push_back(std::move(c));
    return conns_.back().get();
  }
  void arrive_flood(const arrival_flood& f) {
    auto c = std::make_unique<sim_conn>();
    c->place.owner = c.get();
    c->place.who = f.source(rng_);
    c->born = now_;
    // Four processes keep 1,500 connections each, resetting the oldest: at most 10 s (the
    // login window).
    c->leaves = now_ + std::min<uint64_t>(10000, 6000 * 1000 / std::max(f.per_s, 1));
    if (f.kind == flood_sends::whole || f.kind == flood_sends::hello) c->next_reply = now_ + 1;
    const srv_voice voice = f.kind == flood_sends::silent  ? srv_voice::silent
                            : f.kind == flood_sends::piece ? srv_voice::piece
                                                           : srv_voice::spoken;
    flood_nets_.push_back(c->place.who);
    (void)arrive(std::move(c), voice);
  }
  sim_conn* arrive_client(const arriving_client& cl) {
    auto c = std::make_unique<sim_conn>();
    c->place.owner = c.get();
    c->is_client = true;
    c->c = &cl;
    c->place.who = cl.source();
    c->born = now_;
    c->leaves = now_ + 10000;
    c->whole_at = now_ + cl.piece_ms;
    if (cl.piece_ms == 0) c->next_reply = now_ + std::max<uint64_t>(1, cl.serve_ms);
    sim_conn* in = arrive(std::move(c), cl.piece_ms != 0 ? srv_voice::piece : srv_voice::spoken);
    if (in == nullptr) {
      // Refused at its accept: a login that failed, counted at once.
      dead_.push_back(std::make_unique<sim_conn>());
      dead_.back()->gone = true;
      return dead_.back().get();
    }
    return in;
  }
  static sim_conn* owner(srv_place* p) { return static_cast<sim_conn*>(p->owner); }
  void end(sim_conn* c) {
    admit_.leave(&c->place);
    c->gone = true;
  }
  // What each connection does at this millisecond.
  void step() {
    for (const auto& c : conns_) {
      if (c->gone) continue;
      if (now_ >= c->leaves) {
        end(c.get());
        continue;
      }
      if (c->is_client && c->place.voice == srv_voice::piece && now_ >= c->whole_at) {
        admit_.speak(&c->place, srv_voice::spoken, now_);
        c->next_reply = now_ + std::max<uint64_t>(1, c->c->serve_ms);
      }
      if (c->next_reply != 0 && now_ >= c->next_reply) {
        admit_.replied(&c->place, now_, 0);
        const bool busy = c->is_client && c->c->serve_ms != 0;
        c->next_reply = c->is_client && !busy ? now_ + c->c->step_ms : 0;
        if (busy) c->next_heard = now_ + 5;
      }
      if (c->next_heard != 0 && now_ >= c->next_heard) {
        admit_.heard(&c->place, now_);
        c->next_heard = 0;
        c->next_reply = now_ + c->c->serve_ms;
      }
      if (c->is_client && c->place.voice == srv_voice::spoken &&
          now_ >= c->place.spoke_ms + c->c->login_ms) {
        c->logged_in = true;
        end(c.get());
      }
    }
  }
  void check_shares(sim_outcome* out) {
    for (const srv_stranger& who : flood_nets_) {
      for (int i = 0; i < who.levels; i++) {
        const int share = srv_admit_share(caps_, who.net[i].kind);
        if (share > 0 && admit_.held(who.net[i]) > share) out->within_shares = false;
      }
    }
    flood_nets_.clear();
    if (caps_.room > 0 && admit_.total() > caps_.room) out->within_shares = false;
  }
  void reap() {
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->gone && it->get() != companion_ && !(*it)->is_client) {
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }

  srv_admit admit_;
  srv_admit_caps caps_;
  std::vector<arrival_flood> floods_;
  std::mt19937 rng_;
  uint64_t now_ = 0;
  std::vector<std::unique_ptr<sim_conn>> conns_;
  std::vector<std::unique_ptr<sim_conn>> dead_;
  std::vector<srv_stranger> flood_nets_;
  sim_conn* companion_ = nullptr;
};

// Sources of a flood.
std::function<srv_stranger(std::mt19937&)> flood_from_address(const std::string& a) {
  return [a](std::mt19937&) { return stranger_from(a); };
}
std::function<srv_stranger(std::mt19937&)> flood_in_v4(int first, int second, bool one_24) {
  return [=](std::mt19937& r) {
    const int third = one_24 ? 7 : static_cast<int>(r() % 256);
    const int fourth = 1 + static_cast<int>(r() % 254);
    return stranger_from(std::to_string(first) + "." + std::to_string(second) + "." +
                         std::to_string(third) + "." + std::to_string(fourth));
  };
}
// A fresh /64 of the /48 2001:db8:7::/48 each time.
std::function<srv_stranger(std::mt19937&)> flood_in_v6_48() {
  return [](std::mt19937& r) {
    char a[64];
    snprintf(a, sizeof a, "2001:db8:7:%x::%x", static_cast<unsigned>(r() % 65536),
             1 + static_cast<unsigned>(r() % 65535));
    return stranger_from(a);
  };
}
// Many networks: an address of a random /16 of 10.0.0.0/8 each time (a botnet).
std::function<srv_stranger(std::mt19937&)> flood_spread() {
  return [](std::mt19937& r) {
    return stranger_from("10." + std::to_string(r() % 256) + "." + std::to_string(r() % 256) + "." +
                         std::to_string(1 + r() % 254));
  };
}

TEST(SrvAdmit, ArrivalPatternsLeaveTheLoginsTheirPlaces) {
  const auto at = [](const std::string& a) { return [a] { return stranger_from(a); }; };
  const arriving_client plain{.source = at("10.200.0.5"), .login_ms = 20, .step_ms = 5};
  // A TLS login on a busy machine: the handshake and the login requests, 150 ms.
  const arriving_client tls{.source = at("2001:db8:99::5"), .login_ms = 150, .step_ms = 40};
  const arriving_client v4_tls{.source = at("10.200.0.6"), .login_ms = 150, .step_ms = 40};
  // A TLS login on a service busy with a flood: each of its four steps answered 120 ms after
  // it came, each of its peer's 5 ms after the answer.
  const arriving_client v4_tls_busy{
      .source = at("10.200.0.6"), .login_ms = 4 * 125, .serve_ms = 120};
  const arriving_client two_pieces{
      .source = at("10.200.0.7"), .piece_ms = 300, .login_ms = 50, .step_ms = 10};
  const arriving_client behind_nat{.source = at("192.0.2.9"), .login_ms = 150, .step_ms = 40};
  // The NAT's other user: a slow login, 1.5 s, a step every 200 ms.
  const arriving_client nat_slow{.source = at("192.0.2.9"), .login_ms = 1500, .step_ms = 200};
  // A slow login, 1.5 s, each of its steps within its turn.
  const arriving_client slow{.source = at("10.201.0.8"), .login_ms = 1500, .step_ms = 30};
  const arriving_client in_the_network{.source = at("10.1.250.9"), .login_ms = 150, .step_ms = 40};
  const arriving_client root{
      .source = [] { return srv_stranger_of_account(0); }, .login_ms = 20, .step_ms = 5};
  const struct row {
    const char* name;
    std::vector<arrival_flood> floods;
    const arriving_client* cl;
    const arriving_client* companion;
    int want;  // logins of 30 at least
  } rows[] = {
      {"one IPv4 /16, whole units at full speed",
       {{flood_in_v4(10, 1, false), flood_sends::whole, 60000}},
       &v4_tls,
       nullptr,
       30},
      {"one IPv4 /16, whole units at 2,000/s",
       {{flood_in_v4(10, 1, false), flood_sends::whole, 2000}},
       &v4_tls,
       nullptr,
       30},
      {"one IPv6 /48, TLS hellos at full speed",
       {{flood_in_v6_48(), flood_sends::hello, 50000}},
       &tls,
       nullptr,
       30},
      {"one IPv6 /48, whole units at 2,000/s",
       {{flood_in_v6_48(), flood_sends::whole, 2000}},
       &tls,
       nullptr,
       30},
      {"one address, whole units at full speed",
       {{flood_from_address("10.1.2.3"), flood_sends::whole, 60000}},
       &plain,
       nullptr,
       30},
      {"one /24, whole units at full speed",
       {{flood_in_v4(10, 1, true), flood_sends::whole, 60000}},
       &plain,
       nullptr,
       30},
      {"one /16 silent at 3,000/s, a client in two pieces 300 ms apart",
       {{flood_in_v4(10, 1, false), flood_sends::silent, 3000}},
       &two_pieces,
       nullptr,
       30},
      {"one /16 sending pieces at 3,000/s, a client in two pieces 300 ms apart",
       {{flood_in_v4(10, 1, false), flood_sends::piece, 3000}},
       &two_pieces,
       nullptr,
       30},
      {"one /16 silent at 3,000/s, two clients behind one address",
       {{flood_in_v4(10, 1, false), flood_sends::silent, 3000}},
       &behind_nat,
       &nat_slow,
       30},
      // Within the network's share, what has spoken outranks silence (a flood of whole units
      // inside it costs its own clients their places for a login's time).
      {"a client inside the flooded /16, silent at 3,000/s",
       {{flood_in_v4(10, 1, false), flood_sends::silent, 3000}},
       &in_the_network,
       nullptr,
       30},
      {"many networks, whole units at 300/s, a login of 1.5 s",
       {{flood_spread(), flood_sends::whole, 300}},
       &slow,
       nullptr,
       27},
      // Connections that speak once and never go on keep their places only for a turn: they
      // cannot keep every place.
      {"many networks, TLS hellos at 2,000/s",
       {{flood_spread(), flood_sends::hello, 2000}},
       &v4_tls,
       nullptr,
       27},
      {"many networks, TLS hellos at 2,000/s, a service slow to answer",
       {{flood_spread(), flood_sends::hello, 2000}},
       &v4_tls_busy,
       nullptr,
       27},
      {"many networks, whole units at 500/s",
       {{flood_spread(), flood_sends::whole, 500}},
       &v4_tls,
       nullptr,
       27},
      {"a local account, whole units at full speed",
       {{[](std::mt19937&) { return srv_stranger_of_account(65534); }, flood_sends::whole, 57000}},
       &root,
       nullptr,
       30},
  };
  uint32_t seed = 1;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    admission_sim sim(kCaps, r.floods, seed++);
    const sim_outcome o = sim.run(*r.cl, r.companion);
    EXPECT_GE(o.logged_in, r.want);
    EXPECT_TRUE(o.within_shares);
    if (r.companion != nullptr) {
      EXPECT_GT(o.companions, 0);
      EXPECT_EQ(o.companions, o.companions_in);
    }
  }
}

// ---- The networks of a peer ----

TEST(SrvAdmit, APeerIsCountedInEachLevelOfItsNetwork) {
  const struct row {
    const char* a;
    const char* b;
    int shared;  // levels of a that b shares, from the widest
  } rows[] = {
      {"10.1.2.3", "10.1.2.3", 3},
      {"10.1.2.3", "10.1.2.4", 2},
      {"10.1.2.3", "10.1.3.3", 1},
      {"10.1.2.3", "10.2.2.3", 0},
      {"10.1.2.3", "::ffff:10.1.2.3", 3},
      {"2001:db8:1:2::1", "2001:db8:1:2::ffff", 3},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", 2},
      {"2001:db8:1:2::1", "2001:db8:1:102::1", 1},
      {"2001:db8:1:2::1", "2001:db8:2:2::1", 0},
      // IPv4 and IPv6 prefixes of the same bytes are other networks.
      {"10.1.2.3", "a01:203::", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " and " + r.b);
    const srv_stranger a = stranger_from(r.a), b = stranger_from(r.b);
    ASSERT_EQ(3, a.levels);
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(i >= 3 - r.shared, a.net[i].key == b.net[i].key) << "level " << i;
    }
  }
  EXPECT_NE(srv_stranger_of_account(0).net[0].key, srv_stranger_of_account(65534).net[0].key);
  EXPECT_EQ(srv_stranger_of_account(7).net[0].key, srv_stranger_of_account(7).net[0].key);
  EXPECT_NE(srv_stranger_loopback().net[0].key, srv_stranger_of_account(0).net[0].key);

  const struct text_row {
    const char* a;
    srv_net_kind kind;
    const char* text;
  } texts[] = {
      {"10.1.2.3", srv_net_kind::address, "10.1.2.3"},
      {"10.1.2.3", srv_net_kind::block, "10.1.2.0/24"},
      {"::ffff:10.1.2.3", srv_net_kind::network, "10.1.0.0/16"},
      {"2001:db8:1:2:3::1", srv_net_kind::address, "2001:db8:1:2::/64"},
      {"2001:db8:1:2ff::1", srv_net_kind::block, "2001:db8:1:200::/56"},
      {"2001:db8:1:2::1", srv_net_kind::network, "2001:db8:1::/48"},
      {"127.0.0.1", srv_net_kind::account, "local account 65534"},
      {"127.0.0.1", srv_net_kind::loopback, "the loopback network"},
  };
  for (const text_row& t : texts) {
    const os_ipaddr a = peer_addr(t.a);
    char out[80];
    EXPECT_STREQ(t.text, srv_net_text(&a, 65534, t.kind, out, sizeof out)) << t.a;
  }
  // The shares: an address ten, a /24 an eighth of the room, a /16 a quarter; never less than
  // the level they hold, never more than the room.
  EXPECT_EQ(10, srv_admit_share(kCaps, srv_net_kind::address));
  EXPECT_EQ(16, srv_admit_share(kCaps, srv_net_kind::block));
  EXPECT_EQ(32, srv_admit_share(kCaps, srv_net_kind::network));
  EXPECT_EQ(10, srv_admit_share(kCaps, srv_net_kind::account));
  const srv_admit_caps small{.clients = 40, .room = 20, .per_address = 10};
  EXPECT_EQ(10, srv_admit_share(small, srv_net_kind::block));
  EXPECT_EQ(10, srv_admit_share(small, srv_net_kind::network));
  const srv_admit_caps tiny{.clients = 4, .room = 2, .per_address = 10};
  EXPECT_EQ(2, srv_admit_share(tiny, srv_net_kind::address));
  EXPECT_EQ(2, srv_admit_share(tiny, srv_net_kind::network));
}

// ---- The rule, part by part ----

// A table's places: each row's connection from its address, with what it has said and when.
struct placed_room {
  srv_admit admit;
  std::vector<std::unique_ptr<srv_place>> places;
  srv_place* add(const std::string& a, srv_voice voice, uint64_t now) {
    auto p = std::make_unique<srv_place>();
    p->who = stranger_from(a);
    p->voice = voice;
    p->spoke_ms = voice == srv_voice::spoken ? now : 0;
    EXPECT_TRUE(admit.enter(p.get()));
    places.push_back(std::move(p));
    return places.back().get();
  }
};

// Whose place a newcomer takes, by what it and the others have said: at an address's share, in
// a network at its share, and past the room; and when it is refused, with the cap that held.
TEST(SrvAdmit, TheNewcomerTakesThePlaceTheRuleGivesIt) {
  const srv_admit_caps caps{.clients = 256, .room = 24, .per_address = 3};
  using v = srv_voice;
  struct row {
    const char* name;
    // The places held, oldest first: address, voice (all from time 0, spoken ones answered at
    // 1 ms: they keep their places from their own network's newcomers for a login's time).
    std::vector<std::pair<std::string, v>> held;
    std::string newcomer;
    v voice;
    uint64_t now;
    srv_verdict::kind want;
    int victim;  // take: the index of the place taken
    srv_cap cap;
    int level;
  } rows[] = {
      {"a free address",
       {{"10.1.1.1", v::silent}},
       "10.1.1.2",
       v::silent,
       10,
       srv_verdict::admit,
       -1,
       srv_cap::room,
       -1},
      {"an address at its share: silent takes the oldest silent",
       {{"10.1.1.1", v::spoken}, {"10.1.1.1", v::silent}, {"10.1.1.1", v::silent}},
       "10.1.1.1",
       v::silent,
       300,
       srv_verdict::take,
       1,
       srv_cap::share,
       0},
      {"an address at its share: a piece takes no piece",
       {{"10.1.1.1", v::piece}, {"10.1.1.1", v::piece}, {"10.1.1.1", v::spoken}},
       "10.1.1.1",
       v::piece,
       300,
       srv_verdict::refuse,
       -1,
       srv_cap::share,
       0},
      {"an address at its share: spoken takes a piece before one that has spoken",
       {{"10.1.1.1", v::spoken}, {"10.1.1.1", v::piece}, {"10.1.1.1", v::piece}},
       "10.1.1.1",
       v::spoken,
       300,
       srv_verdict::take,
       1,
       srv_cap::share,
       0},
      {"an address at its share: spoken takes one that spoke a login's time ago",
       {{"10.1.1.1", v::spoken}, {"10.1.1.1", v::spoken}, {"10.1.1.1", v::spoken}},
       "10.1.1.1",
       v::spoken,
       SRV_ADMIT_LOGIN_MS,
       srv_verdict::take,
       0,
       srv_cap::share,
       0},
      {"an address at its share: nothing to take within a login's time",
       {{"10.1.1.1", v::spoken}, {"10.1.1.1", v::spoken}, {"10.1.1.1", v::spoken}},
       "10.1.1.1",
       v::spoken,
       SRV_ADMIT_LOGIN_MS - 1,
       srv_verdict::refuse,
       -1,
       srv_cap::share,
       0},
      {"an address at its share: silent takes no piece",
       {{"10.1.1.1", v::piece}, {"10.1.1.1", v::piece}, {"10.1.1.1", v::spoken}},
       "10.1.1.1",
       v::silent,
       300,
       srv_verdict::refuse,
       -1,
       srv_cap::share,
       0},
      {"a /16 at its share (6) takes its own, the narrower levels free",
       {{"10.5.1.1", v::silent},
        {"10.9.1.1", v::silent},
        {"10.5.2.1", v::silent},
        {"10.5.3.1", v::silent},
        {"10.5.4.1", v::silent},
        {"10.5.5.1", v::silent},
        {"10.5.6.1", v::silent}},
       "10.5.7.1",
       v::spoken,
       10,
       srv_verdict::take,
       0,
       srv_cap::share,
       2},
      {"a /24 at its share (3) before its /16",
       {{"10.5.1.1", v::spoken},
        {"10.5.1.2", v::silent},
        {"10.5.1.3", v::piece},
        {"10.5.2.1", v::silent}},
       "10.5.1.4",
       v::spoken,
       10,
       srv_verdict::take,
       1,
       srv_cap::share,
       1},
  };
  // Shares with these caps: an address 3, a /24 3, a /16 6; the room 24.
  ASSERT_EQ(3, srv_admit_share(caps, srv_net_kind::block));
  ASSERT_EQ(6, srv_admit_share(caps, srv_net_kind::network));
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    placed_room rm;
    for (const auto& [a, voice] : r.held) {
      srv_place* p = rm.add(a, voice, 0);
      if (voice == v::spoken) rm.admit.replied(p, 1, 0);
    }
    const srv_verdict got = rm.admit.judge(caps, stranger_from(r.newcomer), r.voice,
                                           static_cast<int>(r.held.size()), r.now);
    EXPECT_EQ(r.want, got.what);
    if (r.want == srv_verdict::take) {
      EXPECT_EQ(rm.places[static_cast<size_t>(r.victim)].get(), got.place);
    }
    if (r.want != srv_verdict::admit) {
      EXPECT_EQ(r.cap, got.cap);
      EXPECT_EQ(r.level, got.level);
    }
  }
}

// Past the room: a newcomer takes a place of the network holding the most, or of its own when
// its own would hold as many and has one to give; what has spoken keeps its place for its
// login's turn; nothing to take refuses it; max_clients refuses before anything else.
TEST(SrvAdmit, PastTheRoomTheNetworkHoldingTheMostGivesAPlace) {
  const srv_admit_caps caps{.clients = 10, .room = 6, .per_address = 6};
  placed_room rm;
  // Three of 10.1/16 (the oldest silent), two of 10.2/16, one of 10.3/16: the room is full.
  rm.add("10.1.0.1", srv_voice::spoken, 0);
  rm.add("10.1.0.2", srv_voice::silent, 0);
  rm.add("10.1.0.3", srv_voice::silent, 0);
  rm.add("10.2.0.1", srv_voice::silent, 0);
  rm.add("10.2.0.2", srv_voice::silent, 0);
  rm.add("10.3.0.1", srv_voice::silent, 0);
  ASSERT_EQ(6, rm.admit.total());
  srv_verdict got = rm.admit.judge(caps, stranger_from("10.9.0.1"), srv_voice::spoken, 6, 10);
  EXPECT_EQ(srv_verdict::take, got.what);
  EXPECT_EQ(rm.places[1].get(), got.place);
  EXPECT_EQ(srv_cap::room, got.cap);
  // One of 10.2/16 would hold as many as 10.1/16 with it: its own.
  got = rm.admit.judge(caps, stranger_from("10.2.0.9"), srv_voice::silent, 6, 10);
  EXPECT_EQ(rm.places[3].get(), got.place);
  // Its own network's only place within its turn: another network's.
  const srv_admit_caps two{.clients = 10, .room = 2, .per_address = 2};
  placed_room pair;
  pair.add("10.1.0.1", srv_voice::spoken, 0);
  pair.add("10.2.0.1", srv_voice::silent, 0);
  got = pair.admit.judge(two, stranger_from("10.1.0.9"), srv_voice::spoken, 2, 10);
  EXPECT_EQ(pair.places[1].get(), got.place);
  // A piece takes no piece and nothing that has spoken: only silent ones.
  got = rm.admit.judge(caps, stranger_from("10.3.0.9"), srv_voice::piece, 6, 10);
  EXPECT_EQ(rm.places[1].get(), got.place);
  // Every place spoken and owed an answer, however long the service takes, or within its
  // peer's turn after the answer: refused.
  placed_room spoken;
  for (int i = 0; i < 6; i++) spoken.add("10.1.0." + std::to_string(i + 1), srv_voice::spoken, 0);
  got = spoken.admit.judge(caps, stranger_from("10.9.0.1"), srv_voice::spoken, 6,
                           10 * SRV_ADMIT_TURN_MS);
  EXPECT_EQ(srv_verdict::refuse, got.what);
  EXPECT_EQ(srv_cap::room, got.cap);
  EXPECT_EQ(6, got.limit);
  for (const auto& p : spoken.places) spoken.admit.replied(p.get(), 1, 0);
  got = spoken.admit.judge(caps, stranger_from("10.9.0.1"), srv_voice::spoken, 6,
                           SRV_ADMIT_TURN_MS);
  EXPECT_EQ(srv_verdict::refuse, got.what);
  // Then the one that spoke first goes first.
  got = spoken.admit.judge(caps, stranger_from("10.9.0.1"), srv_voice::spoken, 6,
                           1 + SRV_ADMIT_TURN_MS);
  EXPECT_EQ(spoken.places[0].get(), got.place);
  got = rm.admit.judge(caps, stranger_from("10.9.0.1"), srv_voice::spoken, 10, 10);
  EXPECT_EQ(srv_verdict::refuse, got.what);
  EXPECT_EQ(srv_cap::clients, got.cap);
}

// A login keeps its place while it goes on. Past the places in all: from when it spoke (a client
// in pieces counts from then) until the service answers, and from each reply its peer has a turn
// (with two of its round trips) to go on; a step of the peer whole, and the service's time is
// not its turn again; never past SRV_ADMIT_LOGIN_MS from when it spoke. From its own network's
// newcomers at the network's share: SRV_ADMIT_LOGIN_MS from when it spoke, whatever its turns.
TEST(SrvAdmit, ALoginKeepsItsPlaceForItsTurns) {
  placed_room rm;
  srv_place* p = rm.add("10.1.0.1", srv_voice::piece, 0);
  EXPECT_FALSE(rm.admit.protected_at(p, 0, false));
  EXPECT_FALSE(rm.admit.protected_at(p, 0, true));
  rm.admit.speak(p, srv_voice::spoken, 300);
  EXPECT_EQ(300u, p->spoke_ms);
  // A busy service answers late: the wait is its own.
  EXPECT_TRUE(rm.admit.protected_at(p, 300 + 10 * SRV_ADMIT_TURN_MS, false));
  rm.admit.replied(p, 400, 0);
  EXPECT_TRUE(rm.admit.protected_at(p, 400 + SRV_ADMIT_TURN_MS - 1, false));
  EXPECT_FALSE(rm.admit.protected_at(p, 400 + SRV_ADMIT_TURN_MS, false));
  rm.admit.heard(p, 420);
  EXPECT_TRUE(rm.admit.protected_at(p, 420 + 10 * SRV_ADMIT_TURN_MS, false));
  rm.admit.replied(p, 600, 100);
  EXPECT_TRUE(rm.admit.protected_at(p, 600 + SRV_ADMIT_TURN_MS + 199, false));
  EXPECT_FALSE(rm.admit.protected_at(p, 600 + SRV_ADMIT_TURN_MS + 200, false));
  // Steps each within its turn, the last just before SRV_ADMIT_LOGIN_MS has passed.
  for (uint64_t t = 700; t < 300 + SRV_ADMIT_LOGIN_MS; t += SRV_ADMIT_TURN_MS / 2) {
    rm.admit.replied(p, t, 0);
    EXPECT_TRUE(rm.admit.protected_at(p, t + 1, false)) << t;
  }
  EXPECT_FALSE(rm.admit.protected_at(p, 300 + SRV_ADMIT_LOGIN_MS, false));
  // At its network's share, the login's whole time, turns or not.
  EXPECT_TRUE(rm.admit.protected_at(p, 300 + SRV_ADMIT_LOGIN_MS - 1, true));
  EXPECT_FALSE(rm.admit.protected_at(p, 300 + SRV_ADMIT_LOGIN_MS, true));
  // Counts follow the places: given up, a level held by nobody is gone.
  srv_place* q = rm.add("10.1.0.2", srv_voice::silent, 0);
  EXPECT_EQ(2, rm.admit.held(q->who.net[2]));
  EXPECT_EQ(1, rm.admit.held(q->who.net[0]));
  rm.admit.leave(q);
  rm.admit.leave(q);
  EXPECT_EQ(1, rm.admit.held(p->who.net[2]));
  EXPECT_EQ(0, rm.admit.held(q->who.net[0]));
  rm.admit.leave(p);
  EXPECT_EQ(0, rm.admit.total());
  EXPECT_EQ(0, rm.admit.held(p->who.net[2]));
}

}  // namespace
