// The data requests of a real qvsd instance through the independent Python peer, over "qvp" and
// "qvps" with both codecs: open, read, pread, write, pwrite and close compared byte for byte with
// the file on disk; a read larger than one reply; writes under a read-only configuration; the
// daemon's log file opened by its argument form; and SIGTERM while a slow reader takes large
// replies, which must end the daemon with 0 after whole frames only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "daemon/qvsd_service_fixture.h"
#include "daemon/qvsd_program.h"
#include "libqvsd/sd_srv.h"
#include "support/emulator.h"
#include "support/fs_fixture.h"
#include "support/time_bound.h"

namespace {

using qv_test::instance;
using qv_test::kPasswd;
using qv_test::kUser;
using qv_test::program;
using qv_test::read_file;
using qv_test::run_capture;
using qv_test::run_result;
using qv_test::ServiceDaemon;
using qv_test::temp_dir;
using qv_test::wait_for_text;

// Bytes that LZ4 partly compresses: runs and repeated words between random stretches.
std::string mixed_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    switch (rng() % 3) {
      case 0:
        s.append(rng() % 300, static_cast<char>(rng()));
        break;
      case 1:
        for (int i = rng() % 40; i > 0; i--) s += "block ";
        break;
      default:
        for (int i = rng() % 500; i > 0; i--) s += static_cast<char>(rng());
    }
  }
  s.resize(n);
  return s;
}

using qv_test::hex;

class FileDaemon : public ServiceDaemon {};

// open, write, pwrite, pread of the whole file and past its end, read from the position the write
// left, and close twice, over both listeners and both codecs; the file on disk and the bytes read
// back are the bytes written.
TEST_F(FileDaemon, DataRequestsOverBothListenersAndCodecs) {
  temp_dir t;
  const std::string data = mixed_bytes(300000, 5);
  const size_t half = data.size() / 2;
  ASSERT_TRUE(qv_test::write_file(t.sub("data"), data));
  const std::string expected =
      "codec errno=0\nopen errno=0\nwrite errno=0 len=" + std::to_string(half) +
      "\npwrite errno=0 len=" + std::to_string(data.size() - half) +
      "\npread errno=0 len=" + std::to_string(data.size()) +
      "\npread past the end errno=0 len=0\nread errno=0 len=100 same=1\n"
      "close errno=0 [Success.]\nclose errno=-4 [Invalid handle.]\n";
  for (const bool tls : {false, true}) {
    for (const char* codec : {"none", "lz4"}) {
      const std::string name = std::string(tls ? "qvps_" : "qvp_") + codec;
      SCOPED_TRACE(name);
      const std::string file = t.sub(name), back = t.sub(name + ".back");
      EXPECT_EQ(expected, run_peer(tls, {"xfer", kUser, kPasswd, codec, file, t.sub("data"), back}));
      EXPECT_TRUE(read_file(file) == data) << "file on disk differs";
      EXPECT_TRUE(read_file(back) == data) << "bytes read back differ";
    }
  }
}

// A read of 32 MiB is answered with as much as one reply carries, in a frame that parses and
// holds exactly that many bytes, by "pread" and "read" alike, under both codecs.
TEST_F(FileDaemon, ReadLargerThanOneReplyIsShort) {
  temp_dir t;
  const std::string file = t.sub("big");
  ASSERT_TRUE(qv_test::write_file(file, mixed_bytes(1 << 20, 9)));
  ASSERT_EQ(0, truncate(file.c_str(), 20 << 20));
  const std::string n = std::to_string(SD_MAX_REPLY_PAYLOAD);
  const std::string expected = "codec errno=0\nopen errno=0\npread errno=0 len=" + n +
                               " unpacked=" + n + "\nread errno=0 len=" + n + " unpacked=" + n +
                               "\nclose errno=0 [Success.]\n";
  for (const char* codec : {"none", "lz4"}) {
    SCOPED_TRACE(codec);
    EXPECT_EQ(expected,
              run_peer(false, {"bigread", kUser, kPasswd, codec, file, std::to_string(32 << 20)}));
  }
}

// The daemon's log file opened by the argument form of "open"; an unknown type is not found.
TEST_F(FileDaemon, OpenOfTheLogFileByItsArgumentForm) {
  const std::string start = read_file(srv_->log()).substr(0, 16);
  ASSERT_EQ(16u, start.size());
  EXPECT_EQ("codec errno=0\nopen errno=0 [] fd=1\npread errno=0 len=16 data=" + hex(start) +
                "\nclose errno=0 [Success.]\nopen errno=-78 [Generic not found error.] fd=0\n",
            run_peer(true, {"ops", kUser, kPasswd, "lz4", "open", "?type=app_log", "0x100001",
                            "pread", "0", "16", "close", "open", "x?type=other", "0x100001"}));
}

// Under a read-only configuration every write through a handle is refused with -113 and nothing
// is written; opens for writing are refused too, reads go on.
class ReadOnlyDaemon : public FileDaemon {
 protected:
  std::string extra_ini() const override { return "readonly=1\n"; }
};

TEST_F(ReadOnlyDaemon, WritesAreRefused) {
  temp_dir t;
  const std::string file = t.sub("kept");
  ASSERT_TRUE(qv_test::write_file(file, "kept bytes"));
  const std::string refused = "errno=-113 len=0 [qvsd config is in read-only mode]\n";
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "qvps" : "qvp");
    EXPECT_EQ("codec errno=0\nopen errno=0 [] fd=1\nwrite " + refused + "pwrite " + refused +
                  "pread errno=0 len=4 data=" + hex("kept") +
                  "\nclose errno=0 [Success.]\nopen errno=-113 [qvsd config is in read-only "
                  "mode] fd=0\nopen errno=-113 [qvsd config is in read-only mode] fd=0\n",
              run_peer(tls, {"ops", kUser, kPasswd, "none", "open", file, "1", "write", "new",
                             "pwrite", "2", "new", "pread", "0", "4", "close", "open", file, "4",
                             "open", t.sub("created"), "12"}));
    EXPECT_EQ("kept bytes", read_file(file));
    EXPECT_FALSE(qv_test::exists_nofollow(t.sub("created")));
  }
}

// SIGTERM while a slow reader takes 8 MiB replies: the reply in hand goes out whole, then the
// connection ends; the daemon stops on its signal thread, runs the exit step and exits with 0.
TEST_F(FileDaemon, StopDuringATransferSendsWholeFramesOnly) {
  if (qv_test::emulator() != nullptr) GTEST_SKIP() << "timing under the emulator";
  temp_dir t;
  const std::string file = t.sub("stream");
  std::string data(8 << 20, '\0');
  std::mt19937 rng(3);
  for (char& c : data) c = static_cast<char>(rng());
  ASSERT_TRUE(qv_test::write_file(file, data));
  struct Case {
    bool tls;
    const char* codec;
  } cases[] = {{false, "none"}, {true, "lz4"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tls ? "qvps " : "qvp ") + c.codec);
    const int qvp = qv_test::free_port(), qvps = qv_test::free_port();
    instance daemon(crt(), key(), qvp, qvps);
    ASSERT_TRUE(daemon.wait_ready()) << daemon.output();
    std::vector<std::string> args = {"/usr/bin/python3", qv_test::peer_script(), "127.0.0.1",
                                     std::to_string(c.tls ? qvps : qvp), "--rcvbuf", "65536"};
    if (c.tls) args.push_back("--tls");
    args.insert(args.end(), {"stream", kUser, kPasswd, c.codec, file, std::to_string(data.size())});
    const std::string said = t.sub(std::string("peer_") + c.codec);
    // The reader's start up to its first whole reply is the measure of the stop, which sends
    // the reply in hand and ends.
    qv_test::stopwatch w;
    program reader(args, said);
    ASSERT_TRUE(wait_for_text(said, "started\n")) << read_file(said) << daemon.output();
    const double first_reply_ms = w.ms();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    w.restart();
    const run_result r = daemon.stop();
    const double took = w.ms();
    EXPECT_EQ(0, r.exit_code) << "signal " << r.signo << "\n" << daemon.output();
    QV_EXPECT_TIME_WITHIN(took, first_reply_ms);
    EXPECT_EQ(0, reader.finish().exit_code);
    const std::string out = read_file(said);
    EXPECT_EQ(0u, out.find("started\nend after ")) << out;
    const std::string log = read_file(daemon.log());
    const size_t stop = log.find("app_stop_server(): ==>");
    ASSERT_NE(std::string::npos, stop) << log;
    const size_t line = log.rfind('\n', stop) + 1;
    EXPECT_NE(std::string::npos, log.substr(line, stop - line).find("[sig_wait_"))
        << log.substr(line, stop - line);
    EXPECT_NE(std::string::npos, log.find("app_lib_exit(): ==>", stop)) << log;
  }
}

}  // namespace
