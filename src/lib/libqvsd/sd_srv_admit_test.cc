// Admission before login driven in process with a clock of the test's own: arrival patterns of
// strangers (floods of silent connects, of pieces and of whole first units, from one address,
// one /24, one /16, one /48, many networks and a local account, at given rates; networks that
// keep their places talking, with failed steps or the probe again, each place relayed to a
// fresh connection as soon as its network may take it back; small rooms) while clients log in
// one after another, each with the steps of its login (at round trips of a second too); every
// row says how many logins get in and checks that no flood's network ever holds more than its
// share. Then the networks a peer is counted in and the shares, one row for each sentence of
// the rule, and its parts one at a time: the order in which places are taken, the steps and
// turns a login keeps its place for, and the counts as places come and go.
#include "libqvsd/sd_srv_admit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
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

// The stranger of an IPv4 address a.b.c.d, or of the IPv6 address of the 16 bytes b, made
// without text (a flood's sources come by the ten thousand).
srv_stranger stranger_v4(unsigned a, unsigned b, unsigned c, unsigned d) {
  os_ipaddr addr{};
  const uint8_t bytes[4] = {static_cast<uint8_t>(a), static_cast<uint8_t>(b),
                            static_cast<uint8_t>(c), static_cast<uint8_t>(d)};
  os_ipv4 v4{};
  memcpy(&v4.addr, bytes, sizeof bytes);
  os_ipaddr_ipv4_set(&addr, &v4);
  return srv_stranger_of(&addr);
}
srv_stranger stranger_v6(const uint8_t b[16]) {
  os_ipaddr addr{};
  os_ipv6 v6{};
  memcpy(v6.addr, b, sizeof v6.addr);
  os_ipaddr_ipv6_set(&addr, &v6);
  return srv_stranger_of(&addr);
}

// The caps of a service with the defaults: 256 clients, 128 places before login, 10 an address.
constexpr srv_admit_caps kCaps{.clients = 256, .room = 128, .per_address = 10};

// ---- Arrival patterns ----

// What a connection's peer does once it has spoken: the flights of a TLS handshake answered
// first, then the requests of its steps, each answered as its step of a login (and whether it
// succeeded), each sent think_ms after the answer before it; the service answers each serve_ms
// after it came. With talk, its last step again after every answer, without end. A login is in
// once a password or answer step succeeds.
struct peer_script {
  int flights = 0;
  std::vector<std::pair<srv_step, bool>> steps;
  bool talk = false;
  uint64_t think_ms = 10;
  uint64_t serve_ms = 1;
  uint32_t rtt_ms = 0;  // as the kernel measured it
};

// A client's login: the probe, the challenge and its answer.
const std::vector<std::pair<srv_step, bool>> kLoginSteps = {
    {srv_step::probe, true}, {srv_step::challenge, true}, {srv_step::answer, true}};

// What a flood's connection sends: nothing, a piece of its first unit, or its first unit whole,
// and then, as its script says.
enum class flood_sends {
  silent,
  piece,
  whole,    // a challenge request of a known user, answered, never followed up
  hello,    // a whole TLS hello, answered with the handshake's flight, never followed up
  unknown,  // a challenge request of an unknown user, and the same again 10 ms after each answer
  probe,    // the probe, and the same again 10 ms after each answer
};

const peer_script* script_of(flood_sends kind) {
  static const peer_script whole{.steps = {{srv_step::challenge, true}}};
  static const peer_script hello{.flights = 1};
  static const peer_script unknown{.steps = {{srv_step::challenge, false}}, .talk = true};
  static const peer_script probe{.steps = {{srv_step::probe, true}}, .talk = true};
  switch (kind) {
    case flood_sends::whole:
      return &whole;
    case flood_sends::hello:
      return &hello;
    case flood_sends::unknown:
      return &unknown;
    case flood_sends::probe:
      return &probe;
    default:
      return nullptr;
  }
}

// A flood: connects at per_s a second from its source; or, with relay, one connection for each
// of those addresses, each relayed on time: a fresh connection from the same address
// SRV_ADMIT_LOGIN_MS + 3 ms after the one before spoke (at once when that one was closed, 100 ms
// later when the fresh one was refused), so that it takes its own place as soon as it may.
struct arrival_flood {
  std::function<srv_stranger(std::mt19937&)> source;
  flood_sends kind;
  int per_s = 0;
  std::vector<srv_stranger> relay = {};
};

// A client: from where, whether its first unit comes in two pieces (piece_ms apart, else
// whole), and its script (its login).
struct arriving_client {
  std::function<srv_stranger()> source;
  uint64_t piece_ms = 0;
  peer_script script;
};

// One connection of the simulation.
struct sim_conn {
  srv_place place;
  bool is_client = false;
  const peer_script* script = nullptr;
  uint64_t leaves = 0;       // its flood closes it (the kept connections are reset in turn), or
                             // its login deadline ends it
  uint64_t whole_at = 0;     // a client in pieces: when its unit is whole
  uint64_t next_answer = 0;  // when the service answers the request in hand (0: none)
  uint64_t next_send = 0;    // when its peer's next request is whole (0: none)
  int answered = 0;          // its requests answered (flights included)
  bool gone = false;
  bool logged_in = false;
  bool relayed = false;  // a relay holds it: it stays until the relay has seen it gone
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
    for (size_t i = 0; i < floods_.size(); i++) {
      // The relayed addresses come in one after another over the first relay period.
      for (size_t k = 0; k < floods_[i].relay.size(); k++) {
        relays_.push_back({&floods_[i], floods_[i].relay[k], nullptr,
                           k * SRV_ADMIT_LOGIN_MS / floods_[i].relay.size()});
      }
    }
    for (now_ = 0; now_ < 60000 && (started < logins || current != nullptr); now_++) {
      for (size_t i = 0; i < floods_.size(); i++) {
        if (!floods_[i].relay.empty()) continue;
        due[i] += floods_[i].per_s / 1000.0;
        for (; due[i] >= 1; due[i] -= 1) arrive_flood(floods_[i], floods_[i].source(rng_));
      }
      relay();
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
  struct relayed {
    const arrival_flood* flood;
    srv_stranger who;
    sim_conn* conn;
    uint64_t next;  // when its next connection comes
  };

  // Comes in from who having said voice and is judged, as the accept judges: its place (made
  // by make) taken, or it is closed (NULL).
  template <typename Make>
  sim_conn* arrive(const srv_stranger& who, srv_voice voice, Make make) {
    const srv_verdict v = admit_.judge(caps_, who, voice, admit_.total(), now_);
    if (v.what == srv_verdict::refuse) return nullptr;
    if (v.what == srv_verdict::take) end(owner(v.place));
    std::unique_ptr<sim_conn> c = make();
    c->place.owner = c.get();
    c->place.who = who;
    c->place.voice = voice;
    c->place.spoke_ms = c->place.heard_ms = voice == srv_voice::spoken ? now_ : 0;
    if (voice == srv_voice::spoken && c->script != nullptr) {
      c->next_answer = now_ + std::max<uint64_t>(1, c->script->serve_ms);
    }
    EXPECT_TRUE(admit_.enter(&c->place));
    live_.push_back(c.get());
    conns_.push_back(std::move(c));
    return live_.back();
  }
  sim_conn* arrive_flood(const arrival_flood& f, const srv_stranger& who) {
    const srv_voice voice = f.kind == flood_sends::silent  ? srv_voice::silent
                            : f.kind == flood_sends::piece ? srv_voice::piece
                                                           : srv_voice::spoken;
    flood_nets_.push_back(who);
    return arrive(who, voice, [&] {
      auto c = std::make_unique<sim_conn>();
      c->script = script_of(f.kind);
      // Four processes keep 1,500 connections each, resetting the oldest: at most 10 s (the
      // login window); a relayed one stays until its place is taken, or its login window ends.
      c->leaves = now_ + (f.relay.empty()
                              ? std::min<uint64_t>(10000, 6000 * 1000 / std::max(f.per_s, 1))
                              : 10000);
      return c;
    });
  }
  // The relayed addresses whose next connection is due.
  void relay() {
    for (relayed& r : relays_) {
      if (r.conn != nullptr && r.conn->gone) {
        r.conn->relayed = false;
        r.conn = nullptr;
        r.next = std::min(r.next, now_);
      }
      if (now_ < r.next) continue;
      sim_conn* fresh = arrive_flood(*r.flood, r.who);
      if (fresh == nullptr) {
        r.next = now_ + 100;
        continue;
      }
      if (r.conn != nullptr) r.conn->relayed = false;
      r.conn = fresh;
      fresh->relayed = true;
      r.next = now_ + SRV_ADMIT_LOGIN_MS + 3;
    }
  }
  sim_conn* arrive_client(const arriving_client& cl) {
    const srv_voice voice = cl.piece_ms != 0 ? srv_voice::piece : srv_voice::spoken;
    sim_conn* in = arrive(cl.source(), voice, [&] {
      auto c = std::make_unique<sim_conn>();
      c->is_client = true;
      c->script = &cl.script;
      c->place.rtt_ms = cl.script.rtt_ms;
      c->leaves = now_ + 10000;
      c->whole_at = now_ + cl.piece_ms;
      return c;
    });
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
    ended_ = true;
  }
  // The service answers c's request in hand: a flight, or a step of its script.
  void answer(sim_conn* c) {
    const peer_script& s = *c->script;
    const int step = c->answered - s.flights;
    c->answered++;
    c->next_answer = 0;
    if (step >= 0) {
      const auto& [what, ok] = s.steps[std::min<size_t>(step, s.steps.size() - 1)];
      admit_.stepped(&c->place, what, ok);
      if (ok && (what == srv_step::password || what == srv_step::answer)) {
        c->logged_in = true;
        end(c);
        return;
      }
    }
    admit_.replied(&c->place, now_, s.rtt_ms);
    const bool more = c->answered < s.flights + static_cast<int>(s.steps.size()) || s.talk;
    if (more) c->next_send = now_ + s.think_ms;
  }
  // What each connection does at this millisecond.
  void step() {
    for (sim_conn* c : live_) {
      if (c->gone) continue;
      if (now_ >= c->leaves) {
        end(c);
        continue;
      }
      if (c->is_client && c->place.voice == srv_voice::piece && now_ >= c->whole_at) {
        admit_.speak(&c->place, srv_voice::spoken, now_);
        c->next_answer = now_ + std::max<uint64_t>(1, c->script->serve_ms);
      }
      if (c->next_send != 0 && now_ >= c->next_send) {
        admit_.heard(&c->place, now_);
        c->next_send = 0;
        c->next_answer = now_ + std::max<uint64_t>(1, c->script->serve_ms);
      }
      if (c->next_answer != 0 && now_ >= c->next_answer) answer(c);
    }
  }
  void check_shares(sim_outcome* out) {
    srv_admit_caps there = caps_;
    there.room = srv_admit_room(caps_, 0);
    for (const srv_stranger& who : flood_nets_) {
      for (int i = 0; i < who.levels; i++) {
        const int share = srv_admit_share(there, who.net[i].kind);
        if (share > 0 && admit_.held(who.net[i]) > share) out->within_shares = false;
      }
    }
    flood_nets_.clear();
    if (there.room > 0 && admit_.total() > there.room) out->within_shares = false;
  }
  // Frees what has ended, but the client's connections (counted by run) and those a relay
  // holds.
  void reap() {
    if (!ended_) return;
    ended_ = false;
    const auto keep = [this](const sim_conn* c) {
      return !c->gone || c == companion_ || c->is_client || c->relayed;
    };
    std::erase_if(live_, [&](const sim_conn* c) { return !keep(c); });
    std::erase_if(conns_, [&](const std::unique_ptr<sim_conn>& c) { return !keep(c.get()); });
  }

  srv_admit admit_;
  srv_admit_caps caps_;
  std::vector<arrival_flood> floods_;
  std::mt19937 rng_;
  uint64_t now_ = 0;
  std::vector<std::unique_ptr<sim_conn>> conns_;
  std::vector<sim_conn*> live_;  // conns_, as they step
  bool ended_ = false;           // some connection ended since the last reap
  std::vector<std::unique_ptr<sim_conn>> dead_;
  std::vector<srv_stranger> flood_nets_;
  std::vector<relayed> relays_;
  sim_conn* companion_ = nullptr;
};

// Sources of a flood.
std::function<srv_stranger(std::mt19937&)> flood_from_address(const std::string& a) {
  const srv_stranger who = stranger_from(a);
  return [who](std::mt19937&) { return who; };
}
std::function<srv_stranger(std::mt19937&)> flood_in_v4(int first, int second, bool one_24) {
  return [=](std::mt19937& r) {
    const unsigned third = one_24 ? 7 : r() % 256;
    return stranger_v4(first, second, third, 1 + r() % 254);
  };
}
// A fresh /64 of the /48 2001:db8:7::/48 each time.
std::function<srv_stranger(std::mt19937&)> flood_in_v6_48() {
  return [](std::mt19937& r) {
    uint8_t b[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 7};
    const unsigned sub = r() % 65536, host = 1 + r() % 65535;
    b[6] = static_cast<uint8_t>(sub >> 8);
    b[7] = static_cast<uint8_t>(sub);
    b[14] = static_cast<uint8_t>(host >> 8);
    b[15] = static_cast<uint8_t>(host);
    return stranger_v6(b);
  };
}
// Many networks: an address of a random /16 of the first `nets` /16s of 10.0.0.0/8 each time
// (256: a botnet, more networks than places).
std::function<srv_stranger(std::mt19937&)> flood_spread(unsigned nets = 256) {
  return [nets](std::mt19937& r) {
    const unsigned b = r() % nets, c = r() % 256;
    return stranger_v4(10, b, c, 1 + r() % 254);
  };
}
// The addresses a relay keeps its places from: per_net of each of nets networks, 16 of each
// /24 (IPv4: A.B.0.0/16 for B = second, second + 1, ...) or of each /56, one a /64 (IPv6: the
// /48s 2001:db8:N::/48).
std::vector<srv_stranger> relay_v4(int second, int nets, int per_net) {
  std::vector<srv_stranger> out;
  for (int n = 0; n < nets; n++) {
    for (int k = 0; k < per_net; k++) out.push_back(stranger_v4(10, second + n, k / 16, 1 + k % 16));
  }
  return out;
}
std::vector<srv_stranger> relay_v6(int nets, int per_net) {
  std::vector<srv_stranger> out;
  for (int n = 0; n < nets; n++) {
    for (int k = 0; k < per_net; k++) {
      const uint8_t b[16] = {0x20, 0x01, 0x0d, 0xb8, 0, static_cast<uint8_t>(0x40 + n),
                             static_cast<uint8_t>(k / 16), static_cast<uint8_t>(k % 16),
                             0, 0, 0, 0, 0, 0, 0, 1};
      out.push_back(stranger_v6(b));
    }
  }
  return out;
}

TEST(SrvAdmit, ArrivalPatternsLeaveTheLoginsTheirPlaces) {
  const auto at = [](const std::string& a) { return [a] { return stranger_from(a); }; };
  const auto tls_login = [](uint64_t think_ms, uint32_t rtt_ms = 0) {
    return peer_script{.flights = 2, .steps = kLoginSteps, .think_ms = think_ms, .rtt_ms = rtt_ms};
  };
  const peer_script plain_login{.steps = kLoginSteps, .think_ms = 5};
  // Clients from networks no flood comes from.
  const arriving_client plain{.source = at("192.0.2.5"), .script = plain_login};
  // A TLS login on a busy machine: the handshake and the login requests, 150 ms.
  const arriving_client tls{.source = at("2001:db8:99::5"), .script = tls_login(30)};
  const arriving_client v4_tls{.source = at("192.0.2.6"), .script = tls_login(30)};
  // A TLS login on a service busy with a flood: each of its steps answered 120 ms after it
  // came, each of its peer's 5 ms after the answer.
  peer_script busy = tls_login(5);
  busy.serve_ms = 120;
  const arriving_client v4_tls_busy{.source = at("192.0.2.6"), .script = busy};
  const arriving_client two_pieces{
      .source = at("192.0.2.7"), .piece_ms = 300, .script = tls_login(10)};
  const arriving_client behind_nat{.source = at("192.0.2.9"), .script = tls_login(30)};
  // The NAT's other user: a slow login, a step every 200 ms, its round trips 100 ms.
  const arriving_client nat_slow{.source = at("192.0.2.9"), .script = tls_login(200, 100)};
  // A login at 1 s round trips: each step 1 s after the answer before it.
  const arriving_client far{.source = at("198.51.100.8"), .script = tls_login(1000, 1000)};
  const arriving_client far6{.source = at("2001:db8:99::8"), .script = tls_login(1000, 1000)};
  const arriving_client in_the_network{.source = at("10.1.250.9"), .script = tls_login(30)};
  const arriving_client root{.source = [] { return srv_stranger_of_account(0); },
                             .script = plain_login};
  // A small service: max_clients 16, so 8 places and a network's share (an address's too) 2.
  constexpr srv_admit_caps kSmall{.clients = 16, .room = 8, .per_address = 10};
  const struct row {
    const char* name;
    std::vector<arrival_flood> floods;
    const arriving_client* cl;
    const arriving_client* companion;
    int want;  // logins of count at least
    int count = 30;
    srv_admit_caps caps = kCaps;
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
      {"many networks, whole units at 300/s, a login at 1 s round trips",
       {{flood_spread(), flood_sends::whole, 300}},
       &far,
       nullptr,
       7,
       8},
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
      // Networks that keep talking: each of their connections answers every answer with
      // another request 10 ms later, failed steps or the probe again, and each place is relayed
      // to a fresh connection of its address as soon as its own network may take it back.
      {"four IPv4 /16s relayed at their shares, unknown users",
       {{nullptr, flood_sends::unknown, 0, relay_v4(1, 4, 32)}},
       &v4_tls,
       nullptr,
       30},
      {"eight IPv4 /16s relayed, unknown users",
       {{nullptr, flood_sends::unknown, 0, relay_v4(1, 8, 16)}},
       &v4_tls,
       nullptr,
       30},
      {"four IPv6 /48s relayed at their shares, unknown users",
       {{nullptr, flood_sends::unknown, 0, relay_v6(4, 32)}},
       &tls,
       nullptr,
       30},
      {"four IPv4 /16s relayed, the probe repeated",
       {{nullptr, flood_sends::probe, 0, relay_v4(1, 4, 32)}},
       &v4_tls,
       nullptr,
       30},
      {"four IPv4 /16s relayed, a login at 1 s round trips",
       {{nullptr, flood_sends::unknown, 0, relay_v4(1, 4, 32)}},
       &far6,
       nullptr,
       8,
       8},
      {"64 /16s, each connection talking, at 500/s",
       {{flood_spread(64), flood_sends::unknown, 500}},
       &v4_tls,
       nullptr,
       30},
      {"many networks, each connection talking, at 500/s",
       {{flood_spread(), flood_sends::unknown, 500}},
       &v4_tls,
       nullptr,
       27},
      {"many networks, the probe repeated, at 2,000/s",
       {{flood_spread(), flood_sends::probe, 2000}},
       &v4_tls,
       nullptr,
       27},
      // A small room: no address and no network holds every place.
      {"a small room, one IPv4 address relaying 8 places",
       {{nullptr, flood_sends::unknown, 0, std::vector<srv_stranger>(8, stranger_v4(10, 1, 2, 3))}},
       &v4_tls,
       nullptr,
       30,
       30,
       kSmall},
      {"a small room, one IPv6 /64 relaying 8 places",
       {{nullptr, flood_sends::unknown, 0,
         std::vector<srv_stranger>(8, stranger_from("2001:db8:5:6::7"))}},
       &tls,
       nullptr,
       30,
       30,
       kSmall},
      {"a small room, one /16 at full speed",
       {{flood_in_v4(10, 1, false), flood_sends::whole, 60000}},
       &v4_tls,
       nullptr,
       30,
       30,
       kSmall},
  };
  uint32_t seed = 1;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    admission_sim sim(r.caps, r.floods, seed++);
    const sim_outcome o = sim.run(*r.cl, r.companion, r.count);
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
  // the level they hold, and none more than a quarter of the room (of one of two or more,
  // never all of it), whatever max_prelogin_per_ip says.
  EXPECT_EQ(10, srv_admit_share(kCaps, srv_net_kind::address));
  EXPECT_EQ(16, srv_admit_share(kCaps, srv_net_kind::block));
  EXPECT_EQ(32, srv_admit_share(kCaps, srv_net_kind::network));
  EXPECT_EQ(10, srv_admit_share(kCaps, srv_net_kind::account));
  EXPECT_EQ(10, srv_admit_share(kCaps, srv_net_kind::loopback));
  const struct share_row {
    srv_admit_caps caps;
    int address, block, network;
  } shares[] = {
      {{.clients = 40, .room = 20, .per_address = 10}, 5, 5, 5},
      {{.clients = 16, .room = 8, .per_address = 10}, 2, 2, 2},
      {{.clients = 64, .room = 64, .per_address = 12}, 12, 12, 16},
      {{.clients = 256, .room = 32, .per_address = 1}, 1, 4, 8},
      {{.clients = 4, .room = 2, .per_address = 10}, 1, 1, 1},
      {{.clients = 2, .room = 1, .per_address = 10}, 1, 1, 1},
      // No room: an address has its own cap, the networks none.
      {{.clients = 0, .room = 0, .per_address = 10}, 10, 0, 0},
  };
  for (const share_row& r : shares) {
    SCOPED_TRACE(std::to_string(r.caps.room) + " places, " + std::to_string(r.caps.per_address) +
                 " an address");
    EXPECT_EQ(r.address, srv_admit_share(r.caps, srv_net_kind::address));
    EXPECT_EQ(r.address, srv_admit_share(r.caps, srv_net_kind::account));
    EXPECT_EQ(r.block, srv_admit_share(r.caps, srv_net_kind::block));
    EXPECT_EQ(r.network, srv_admit_share(r.caps, srv_net_kind::network));
  }
  // The room is the places there are: max_prelogin_clients, or what max_clients leaves beside
  // the contexts that wait for no login.
  EXPECT_EQ(128, srv_admit_room(kCaps, 0));
  EXPECT_EQ(128, srv_admit_room(kCaps, 128));
  EXPECT_EQ(100, srv_admit_room(kCaps, 156));
  EXPECT_EQ(0, srv_admit_room(kCaps, 300));
  EXPECT_EQ(50, srv_admit_room({.clients = 0, .room = 50, .per_address = 10}, 1000));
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

// Whose place a newcomer takes, by what it and the others have said, or that it is refused with
// the cap that held: one row for each sentence of the rule, each failing when its sentence is
// changed: an address's share and what outranks what there, the shares, the room that is there,
// a network at its share, the network holding the most past the room, logins in progress
// shielded among equals, and what a login in progress is.
struct spec_place {
  std::string addr;
  srv_voice voice = srv_voice::spoken;
  uint64_t spoke = 0;
  // The steps of a login its requests were answered as, the last reply's time (0: none yet,
  // owed its first answer) and its round trip; owed: a request came after that reply.
  std::vector<std::pair<srv_step, bool>> steps = {};
  uint64_t replied = 1;
  uint32_t rtt = 0;
  bool owed = false;
};

struct spec_room {
  srv_admit admit;
  std::vector<std::unique_ptr<srv_place>> places;
  explicit spec_room(const std::vector<spec_place>& held) {
    for (const spec_place& h : held) {
      auto p = std::make_unique<srv_place>();
      p->who = stranger_from(h.addr);
      p->voice = h.voice;
      p->spoke_ms = p->heard_ms = h.voice == srv_voice::spoken ? h.spoke : 0;
      EXPECT_TRUE(admit.enter(p.get()));
      if (h.voice == srv_voice::spoken) {
        for (const auto& [step, ok] : h.steps) admit.stepped(p.get(), step, ok);
        if (h.replied != 0) admit.replied(p.get(), h.replied, h.rtt);
        if (h.owed) admit.heard(p.get(), h.replied + 1);
      }
      places.push_back(std::move(p));
    }
  }
};

// n places like like, from the addresses of pattern with 1, 2, ... for its "%d".
std::vector<spec_place> places_of(const char* pattern, int n, spec_place like = {}) {
  std::vector<spec_place> out;
  for (int i = 0; i < n; i++) {
    char a[64];
    snprintf(a, sizeof a, pattern, i + 1);
    like.addr = a;
    out.push_back(like);
  }
  return out;
}
std::vector<spec_place> operator+(std::vector<spec_place> a, const std::vector<spec_place>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SrvAdmit, EachSentenceOfTheRuleHasItsRow) {
  using v = srv_voice;
  const spec_place silent{.voice = v::silent};
  // A login in progress: the probe answered, its next step due within its turn.
  const spec_place login{.steps = {{srv_step::probe, true}}, .replied = 9000};
  const spec_place failed{.steps = {{srv_step::challenge, false}}, .replied = 9000};
  const srv_admit_caps room12{.clients = 256, .room = 12, .per_address = 12};  // 3 a network
  const srv_admit_caps room24{.clients = 256, .room = 24, .per_address = 3};   // 6 a network
  // Twelve places: one of 10.1/16, three each of 10.2, 10.3 and 10.4, two of 10.5.
  const auto twelve = [](const spec_place& like) {
    return places_of("10.1.0.%d", 1, like) + places_of("10.2.0.%d", 3, like) +
           places_of("10.3.0.%d", 3, like) + places_of("10.4.0.%d", 3, like) +
           places_of("10.5.0.%d", 2, like);
  };
  // At an address's share, what its places have said (spoken ones answered at 1 ms).
  const auto at = [](const char* a, v voice) { return spec_place{.addr = a, .voice = voice}; };
  const struct row {
    const char* sentence;
    srv_admit_caps caps;
    std::vector<spec_place> held;  // oldest first
    int others;  // contexts that wait for no login
    std::string newcomer;
    v voice;
    uint64_t now;
    srv_verdict::kind want;
    int victim;  // take: the index of the place taken
    srv_cap cap;
    int level;
  } rows[] = {
      {"a free address", room24, {at("10.1.1.1", v::silent)}, 0, "10.1.1.2", v::silent, 10,
       srv_verdict::admit, -1, srv_cap::room, -1},
      {"an address at its share: silent takes the oldest silent",
       room24,
       {at("10.1.1.1", v::spoken), at("10.1.1.1", v::silent), at("10.1.1.1", v::silent)}, 0,
       "10.1.1.1", v::silent, 300, srv_verdict::take, 1, srv_cap::share, 0},
      {"an address at its share: a piece takes no piece",
       room24,
       {at("10.1.1.1", v::piece), at("10.1.1.1", v::piece), at("10.1.1.1", v::spoken)}, 0,
       "10.1.1.1", v::piece, 300, srv_verdict::refuse, -1, srv_cap::share, 0},
      {"an address at its share: spoken takes a piece before one that has spoken",
       room24,
       {at("10.1.1.1", v::spoken), at("10.1.1.1", v::piece), at("10.1.1.1", v::piece)}, 0,
       "10.1.1.1", v::spoken, 300, srv_verdict::take, 1, srv_cap::share, 0},
      {"an address at its share: spoken takes one that spoke a login's time ago",
       room24,
       {at("10.1.1.1", v::spoken), at("10.1.1.1", v::spoken), at("10.1.1.1", v::spoken)}, 0,
       "10.1.1.1", v::spoken, SRV_ADMIT_LOGIN_MS, srv_verdict::take, 0, srv_cap::share, 0},
      {"an address at its share: nothing to take within a login's time",
       room24,
       {at("10.1.1.1", v::spoken), at("10.1.1.1", v::spoken), at("10.1.1.1", v::spoken)}, 0,
       "10.1.1.1", v::spoken, SRV_ADMIT_LOGIN_MS - 1, srv_verdict::refuse, -1, srv_cap::share,
       0},
      {"an address at its share: silent takes no piece",
       room24,
       {at("10.1.1.1", v::piece), at("10.1.1.1", v::piece), at("10.1.1.1", v::spoken)}, 0,
       "10.1.1.1", v::silent, 300, srv_verdict::refuse, -1, srv_cap::share, 0},
      {"a /16 at its share (6) takes its own, the narrower levels free",
       room24,
       {at("10.5.1.1", v::silent), at("10.9.1.1", v::silent), at("10.5.2.1", v::silent),
        at("10.5.3.1", v::silent), at("10.5.4.1", v::silent), at("10.5.5.1", v::silent),
        at("10.5.6.1", v::silent)},
       0, "10.5.7.1", v::spoken, 10, srv_verdict::take, 0, srv_cap::share, 2},
      {"a /24 at its share (3) before its /16",
       room24,
       {at("10.5.1.1", v::spoken), at("10.5.1.2", v::silent), at("10.5.1.3", v::piece),
        at("10.5.2.1", v::silent)},
       0, "10.5.1.4", v::spoken, 10, srv_verdict::take, 1, srv_cap::share, 1},
      {"a /16 holds a quarter of the room",
       {.clients = 256, .room = 16, .per_address = 4},
       places_of("10.1.0.%d", 2, silent) + places_of("10.1.1.%d", 2, silent),
       0, "10.1.9.9", v::silent, 10, srv_verdict::take, 0, srv_cap::share, 2},
      {"a /24 holds an eighth of the room",
       {.clients = 256, .room = 32, .per_address = 1},
       places_of("10.1.1.%d", 4, silent), 0, "10.1.1.99", v::silent, 10, srv_verdict::take, 0,
       srv_cap::share, 1},
      {"an address holds max_prelogin_per_ip",
       {.clients = 256, .room = 32, .per_address = 1},
       {{.addr = "10.1.1.1", .voice = v::silent}}, 0, "10.1.1.1", v::silent, 10,
       srv_verdict::take, 0, srv_cap::share, 0},
      {"an address holds no more than a quarter, whatever max_prelogin_per_ip says",
       {.clients = 16, .room = 8, .per_address = 10},
       {{.addr = "10.1.2.3", .voice = v::silent}, {.addr = "10.1.2.3", .voice = v::silent}},
       0, "10.1.2.3", v::silent, 10, srv_verdict::take, 0, srv_cap::share, 0},
      {"a wider level holds no less than the level it holds",
       {.clients = 256, .room = 64, .per_address = 12},
       places_of("10.1.1.%d", 8, silent), 0, "10.1.1.99", v::silent, 10, srv_verdict::admit, -1,
       srv_cap::room, -1},
      {"the room is what max_clients leaves beside the contexts that wait for no login",
       {.clients = 10, .room = 8, .per_address = 8},
       places_of("10.1.0.%d", 1, silent) + places_of("10.2.0.%d", 1, silent) +
           places_of("10.3.0.%d", 1, silent) + places_of("10.4.0.%d", 1, silent) +
           places_of("10.5.0.%d", 1, silent) + places_of("10.6.0.%d", 1, silent),
       4, "10.9.0.1", v::spoken, 10, srv_verdict::take, 0, srv_cap::clients, -1},
      {"max_clients caps every context before all of this",
       {.clients = 10, .room = 8, .per_address = 8},
       places_of("10.1.0.%d", 1, silent), 10, "10.9.0.1", v::spoken, 10, srv_verdict::refuse, -1,
       srv_cap::clients, -1},
      {"a network at its share takes only its own places",
       room24,
       places_of("10.9.1.%d", 1, silent) + places_of("10.5.%d.1", 6, spec_place{.voice = v::silent}),
       0, "10.5.7.1", v::spoken, 10, srv_verdict::take, 1, srv_cap::share, 2},
      {"at its share, it takes no login in progress",
       room24, places_of("10.5.0.%d", 6, login), 0, "10.5.7.1", v::spoken, 9010,
       srv_verdict::refuse, -1, srv_cap::share, 2},
      {"at its share, it takes one whose login failed",
       room24, places_of("10.5.0.%d", 3, login) + places_of("10.5.1.%d", 3, failed), 0, "10.5.7.1",
       v::spoken, 9010, srv_verdict::take, 3, srv_cap::share, 2},
      {"at its share, no place that spoke less than a login's time ago",
       room24, places_of("10.5.0.%d", 6, spec_place{.spoke = 8000, .steps = failed.steps}), 0,
       "10.5.7.1", v::spoken, 8000 + SRV_ADMIT_LOGIN_MS - 1, srv_verdict::refuse, -1,
       srv_cap::share, 2},
      {"past the room, the network holding the most gives a place",
       room12, twelve(silent), 0, "10.9.0.1", v::spoken, 9010, srv_verdict::take, 1,
       srv_cap::room, -1},
      {"past the room, its own network when it would hold as many",
       room12, twelve(silent), 0, "10.5.0.9", v::spoken, 9010, srv_verdict::take, 10,
       srv_cap::room, -1},
      {"past the room, its own only of what it may take: no login in progress",
       room12,
       places_of("10.1.0.%d", 1, silent) + places_of("10.2.0.%d", 3, silent) +
           places_of("10.3.0.%d", 3, silent) + places_of("10.4.0.%d", 3, silent) +
           places_of("10.5.0.%d", 2, login),
       0, "10.5.0.9", v::spoken, 9010, srv_verdict::take, 1, srv_cap::room, -1},
      {"past the room, no place of a network that holds fewer than the most",
       room12,
       places_of("10.1.0.%d", 1, failed) + places_of("10.2.0.%d", 3, login) +
           places_of("10.3.0.%d", 3, login) + places_of("10.4.0.%d", 3, login) +
           places_of("10.5.0.%d", 2, login),
       0, "10.5.0.9", v::spoken, 9010, srv_verdict::refuse, -1, srv_cap::room, -1},
      {"a login in progress is shielded from a network that would then hold as many",
       room12, twelve(login), 0, "10.5.0.9", v::spoken, 9010, srv_verdict::refuse, -1,
       srv_cap::room, -1},
      {"a login in progress goes to a network that holds two fewer",
       room12, twelve(login), 0, "10.1.0.9", v::spoken, 9010, srv_verdict::take, 1,
       srv_cap::room, -1},
      {"a network that holds nothing gets a place while another holds two",
       room12,
       places_of("10.1.0.%d", 2, login) + places_of("10.2.0.%d", 1, login) +
           places_of("10.3.0.%d", 1, login) + places_of("10.4.0.%d", 1, login) +
           places_of("10.5.0.%d", 1, login) + places_of("10.6.0.%d", 1, login) +
           places_of("10.7.0.%d", 1, login) + places_of("10.8.0.%d", 1, login) +
           places_of("10.9.0.%d", 1, login) + places_of("10.10.0.%d", 1, login) +
           places_of("10.11.0.%d", 1, login),
       0, "10.99.0.1", v::spoken, 9010, srv_verdict::take, 0, srv_cap::room, -1},
      {"logins in progress of networks holding one each are all shielded",
       room12, places_of("10.%d.0.1", 12, login), 0, "10.99.0.1", v::spoken, 9010,
       srv_verdict::refuse, -1, srv_cap::room, -1},
      {"of the network holding the most, its others first, then its oldest login",
       room12,
       places_of("10.2.0.%d", 2, login) + places_of("10.2.1.%d", 1, failed) +
           places_of("10.3.0.%d", 3, login) + places_of("10.4.0.%d", 3, login) +
           places_of("10.5.0.%d", 3, login),
       0, "10.9.0.1", v::spoken, 9010, srv_verdict::take, 2, srv_cap::room, -1},
      {"past the room, one that has spoken takes a silent one's place first",
       room12,
       places_of("10.2.0.%d", 1, failed) + places_of("10.2.1.%d", 2, silent) +
           places_of("10.3.0.%d", 3, login) + places_of("10.4.0.%d", 3, login) +
           places_of("10.1.0.%d", 1, login) + places_of("10.5.0.%d", 2, login),
       0, "10.9.0.1", v::spoken, 9010, srv_verdict::take, 1, srv_cap::room, -1},
      {"a login whose steps go out of order is over",
       room12,
       places_of("10.%d.0.1", 11, login) +
           places_of("10.99.0.%d", 1,
                     spec_place{.steps = {{srv_step::probe, true}, {srv_step::probe, true}},
                                .replied = 9000}),
       0, "10.98.0.1", v::spoken, 9010, srv_verdict::take, 11, srv_cap::room, -1},
      {"a login whose step failed is over",
       room12, places_of("10.%d.0.1", 11, login) + places_of("10.99.0.%d", 1, failed), 0, "10.98.0.1",
       v::spoken, 9010, srv_verdict::take, 11, srv_cap::room, -1},
      {"a login goes on while the service owes it an answer",
       room12,
       places_of("10.%d.0.1", 11, login) +
           places_of("10.99.0.%d", 1, spec_place{.steps = login.steps, .replied = 100, .owed = true}),
       0, "10.98.0.1", v::spoken, 9010, srv_verdict::refuse, -1, srv_cap::room, -1},
      {"a login goes on for its peer's turn after a reply, two round trips beside it",
       room12,
       places_of("10.%d.0.1", 11, spec_place{.steps = login.steps, .replied = 9200}) +
           places_of("10.99.0.%d", 1, spec_place{.steps = login.steps, .replied = 9000, .rtt = 100}),
       0, "10.98.0.1", v::spoken, 9000 + SRV_ADMIT_TURN_MS + 199, srv_verdict::refuse, -1,
       srv_cap::room, -1},
      {"a login's turn ends",
       room12,
       places_of("10.%d.0.1", 11, spec_place{.steps = login.steps, .replied = 9240}) +
           places_of("10.99.0.%d", 1, spec_place{.steps = login.steps, .replied = 9000, .rtt = 100}),
       0, "10.98.0.1", v::spoken, 9000 + SRV_ADMIT_TURN_MS + 200, srv_verdict::take, 11,
       srv_cap::room, -1},
      {"a round trip counts up to its cap",
       room12,
       places_of("10.%d.0.1", 11, spec_place{.steps = login.steps, .replied = 9000 + 2050}) +
           places_of("10.99.0.%d", 1, spec_place{.steps = login.steps, .replied = 9000, .rtt = 5000}),
       0, "10.98.0.1", v::spoken, 9000 + SRV_ADMIT_TURN_MS + 2 * SRV_ADMIT_RTT_MAX_MS,
       srv_verdict::take, 11, srv_cap::room, -1},
  };
  // Shares with room24: an address 3, a /24 3, a /16 6.
  ASSERT_EQ(3, srv_admit_share(room24, srv_net_kind::block));
  ASSERT_EQ(6, srv_admit_share(room24, srv_net_kind::network));
  for (const row& r : rows) {
    SCOPED_TRACE(r.sentence);
    spec_room rm(r.held);
    const srv_verdict got =
        rm.admit.judge(r.caps, stranger_from(r.newcomer), r.voice,
                       static_cast<int>(r.held.size()) + r.others, r.now);
    EXPECT_EQ(r.want, got.what);
    if (r.want == srv_verdict::take) {
      ASSERT_LT(static_cast<size_t>(r.victim), rm.places.size());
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
  const srv_admit_caps caps{.clients = 24, .room = 12, .per_address = 12};
  placed_room rm;
  // Three of 10.1/16 (the oldest silent), two of 10.2/16, one of 10.3/16, six of networks of
  // their own: the room is full.
  rm.add("10.1.0.1", srv_voice::spoken, 0);
  rm.add("10.1.0.2", srv_voice::silent, 0);
  rm.add("10.1.0.3", srv_voice::silent, 0);
  rm.add("10.2.0.1", srv_voice::silent, 0);
  rm.add("10.2.0.2", srv_voice::silent, 0);
  rm.add("10.3.0.1", srv_voice::silent, 0);
  for (int i = 0; i < 6; i++) rm.add("10.1" + std::to_string(i) + ".0.1", srv_voice::silent, 0);
  ASSERT_EQ(12, rm.admit.total());
  srv_verdict got = rm.admit.judge(caps, stranger_from("10.9.0.1"), srv_voice::spoken, 12, 10);
  EXPECT_EQ(srv_verdict::take, got.what);
  EXPECT_EQ(rm.places[1].get(), got.place);
  EXPECT_EQ(srv_cap::room, got.cap);
  // One of 10.2/16 would hold as many as 10.1/16 with it: its own.
  got = rm.admit.judge(caps, stranger_from("10.2.0.9"), srv_voice::silent, 12, 10);
  EXPECT_EQ(rm.places[3].get(), got.place);
  // Its own network's only place within its turn: another network's.
  placed_room pair;
  pair.add("10.1.0.1", srv_voice::spoken, 0);
  pair.add("10.2.0.1", srv_voice::silent, 0);
  pair.add("10.2.0.2", srv_voice::silent, 0);
  for (int i = 0; i < 9; i++) pair.add("10.1" + std::to_string(i) + ".0.1", srv_voice::silent, 0);
  got = pair.admit.judge(caps, stranger_from("10.1.0.9"), srv_voice::spoken, 12, 10);
  EXPECT_EQ(pair.places[1].get(), got.place);
  // A piece takes no piece and nothing that has spoken: only silent ones.
  got = rm.admit.judge(caps, stranger_from("10.3.0.9"), srv_voice::piece, 12, 10);
  EXPECT_EQ(rm.places[1].get(), got.place);
  // Every place spoken, of networks holding one each, and owed an answer, however long the
  // service takes, or within its peer's turn after the answer: refused.
  placed_room spoken;
  for (int i = 0; i < 12; i++) spoken.add("10." + std::to_string(i + 1) + ".0.1", srv_voice::spoken, 0);
  got = spoken.admit.judge(caps, stranger_from("10.99.0.1"), srv_voice::spoken, 12,
                           10 * SRV_ADMIT_LOGIN_MS);
  EXPECT_EQ(srv_verdict::refuse, got.what);
  EXPECT_EQ(srv_cap::room, got.cap);
  EXPECT_EQ(12, got.limit);
  for (const auto& p : spoken.places) spoken.admit.replied(p.get(), 1, 0);
  got = spoken.admit.judge(caps, stranger_from("10.99.0.1"), srv_voice::spoken, 12,
                           SRV_ADMIT_TURN_MS);
  EXPECT_EQ(srv_verdict::refuse, got.what);
  // Then the one that spoke first goes first.
  got = spoken.admit.judge(caps, stranger_from("10.99.0.1"), srv_voice::spoken, 12,
                           1 + SRV_ADMIT_TURN_MS);
  EXPECT_EQ(spoken.places[0].get(), got.place);
  // Every context max_clients allows held by ones that wait for no login: refused.
  got = rm.admit.judge(caps, stranger_from("10.9.0.1"), srv_voice::spoken, 12 + 24, 10);
  EXPECT_EQ(srv_verdict::refuse, got.what);
  EXPECT_EQ(srv_cap::clients, got.cap);
}

// A login in progress keeps its place while it goes on with its steps in order. Past the
// places in all: from when it spoke (a client in pieces counts from then) until the service
// answers, and from each reply its peer has a turn (with two of its round trips) to go on; a
// step of the peer whole, and the service's time is not its turn again; a step out of order or
// failed, or a request answered as no step, ends it. From its own network's newcomers at the
// network's share, beside that: SRV_ADMIT_LOGIN_MS from when it spoke, whatever its turns.
TEST(SrvAdmit, ALoginKeepsItsPlaceForItsTurns) {
  placed_room rm;
  srv_place* p = rm.add("10.1.0.1", srv_voice::piece, 0);
  EXPECT_FALSE(rm.admit.protected_at(p, 0, false));
  EXPECT_FALSE(rm.admit.protected_at(p, 0, true));
  rm.admit.speak(p, srv_voice::spoken, 300);
  EXPECT_EQ(300u, p->spoke_ms);
  // A busy service answers late: the wait is its own.
  EXPECT_TRUE(rm.admit.protected_at(p, 300 + 10 * SRV_ADMIT_LOGIN_MS, false));
  rm.admit.replied(p, 400, 0);
  EXPECT_TRUE(rm.admit.protected_at(p, 400 + SRV_ADMIT_TURN_MS - 1, false));
  EXPECT_FALSE(rm.admit.protected_at(p, 400 + SRV_ADMIT_TURN_MS, false));
  rm.admit.heard(p, 420);
  EXPECT_TRUE(rm.admit.protected_at(p, 420 + 10 * SRV_ADMIT_TURN_MS, false));
  rm.admit.stepped(p, srv_step::probe, true);
  rm.admit.replied(p, 600, 100);
  EXPECT_TRUE(rm.admit.protected_at(p, 600 + SRV_ADMIT_TURN_MS + 199, false));
  EXPECT_FALSE(rm.admit.protected_at(p, 600 + SRV_ADMIT_TURN_MS + 200, false));
  // Steps at round trips of a second, each within its turn, long past a login's time.
  rm.admit.heard(p, 1600);
  rm.admit.stepped(p, srv_step::challenge, true);
  rm.admit.replied(p, 1700, 1000);
  EXPECT_TRUE(rm.admit.protected_at(p, 2700, false));
  EXPECT_TRUE(rm.admit.protected_at(p, 300 + SRV_ADMIT_LOGIN_MS + 1000, true));
  // At its network's share, a login's time from when it spoke, whether it goes on or not.
  rm.admit.heard(p, 1750);
  rm.admit.stepped(p, srv_step::answer, false);
  rm.admit.replied(p, 1800, 0);
  EXPECT_FALSE(rm.admit.protected_at(p, 1801, false));
  EXPECT_TRUE(rm.admit.protected_at(p, 300 + SRV_ADMIT_LOGIN_MS - 1, true));
  EXPECT_FALSE(rm.admit.protected_at(p, 300 + SRV_ADMIT_LOGIN_MS, true));
  // The steps of a login in their order keep it; any other ends it for good.
  const struct steps_row {
    const char* name;
    std::vector<std::pair<srv_step, bool>> steps;
    bool goes_on;
  } steps[] = {
      {"the probe", {{srv_step::probe, true}}, true},
      {"the probe, the challenge", {{srv_step::probe, true}, {srv_step::challenge, true}}, true},
      {"the challenge", {{srv_step::challenge, true}}, true},
      {"the probe twice", {{srv_step::probe, true}, {srv_step::probe, true}}, false},
      {"the probe refused (a locked address)", {{srv_step::probe, false}}, false},
      {"an unknown user's challenge", {{srv_step::challenge, false}}, false},
      {"a wrong password", {{srv_step::password, false}}, false},
      {"a wrong key",
       {{srv_step::probe, true}, {srv_step::challenge, true}, {srv_step::answer, false}},
       false},
      {"the challenge twice", {{srv_step::challenge, true}, {srv_step::challenge, true}}, false},
      {"an answer without a challenge", {{srv_step::answer, true}}, false},
      {"the probe after the challenge", {{srv_step::challenge, true}, {srv_step::probe, true}},
       false},
      {"a request answered as no step", {{srv_step::other, true}}, false},
      {"a failed step, then the probe", {{srv_step::challenge, false}, {srv_step::probe, true}},
       false},
  };
  for (const steps_row& r : steps) {
    SCOPED_TRACE(r.name);
    placed_room one;
    srv_place* q = one.add("10.2.0.1", srv_voice::spoken, 0);
    for (const auto& [step, ok] : r.steps) {
      one.admit.heard(q, 5);
      one.admit.stepped(q, step, ok);
      one.admit.replied(q, 10, 0);
    }
    EXPECT_EQ(r.goes_on, one.admit.in_login(q, 10 + SRV_ADMIT_TURN_MS - 1));
    // Owed an answer again: only a login that goes on keeps its place for it.
    one.admit.heard(q, 20);
    EXPECT_EQ(r.goes_on, one.admit.protected_at(q, 5000, false));
    // At the share, its network's newcomers wait a login's time all the same.
    EXPECT_TRUE(one.admit.protected_at(q, SRV_ADMIT_LOGIN_MS - 1, true));
    EXPECT_EQ(r.goes_on, one.admit.protected_at(q, SRV_ADMIT_LOGIN_MS, true));
  }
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
