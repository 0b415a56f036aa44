/*
 * A detached thread reads command bytes from the pty's master end, cuts them into lines and writes
 * each reply back. The script, the position in it and the log of commands are shared with the
 * harness thread under one mutex. The descriptors are set before the thread starts and need no
 * lock.
 */
#include "fuzz/at_modem.h"

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "fuzz/fuzz_sandbox.h"

namespace fuzzkit {

namespace {
std::mutex g_mu;
std::vector<std::string> g_answers;
std::vector<std::string> g_seen;
size_t g_next = 0;
AtEcho g_echo = AtEcho::kNone;
int g_master = -1;
int g_slave = -1;  // kept open: the master never sees a hang-up

void write_all(const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t w = ::write(g_master, s.data() + done, s.size() - done);
    if (w <= 0) return;
    done += static_cast<size_t>(w);
  }
}

// Waits (up to about a second) until the service has read what was written.
void wait_drained() {
  for (int i = 0; i < 2000; ++i) {
    int queued = 0;
    // On the slave, FIONREAD counts bytes written to the master that the service has not yet read.
    if (::ioctl(g_slave, FIONREAD, &queued) != 0 || queued == 0) return;
    ::usleep(500);
  }
}

void answer(const std::string& cmd) {
  std::string body;
  AtEcho echo;
  {
    // Held only to log the command and copy the answer, so a harness call never waits behind the
    // slow writes below.
    std::lock_guard<std::mutex> lk(g_mu);
    g_seen.push_back(cmd);
    // With two answers, successive commands take indexes 0, 1, 1, 1; an empty script leaves just
    // the final OK.
    if (!g_answers.empty()) body = g_answers[std::min(g_next++, g_answers.size() - 1)];
    echo = g_echo;
  }
  std::string reply = body + "\r\nOK\r\n";
  std::string echoed = cmd + "\r";
  switch (echo) {
    case AtEcho::kNone:
      write_all(reply);
      break;
    case AtEcho::kOwnChunk:
      write_all(echoed);
      wait_drained();
      write_all(reply);
      break;
    case AtEcho::kOneChunk:
      write_all(echoed + reply);
      break;
  }
}

void run() {
  std::string line;
  for (;;) {
    pollfd p{g_master, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(g_master, buf, sizeof buf);
    if (n <= 0) {
      ::usleep(1000);
      continue;
    }
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (c != '\r' && c != '\n') {
        if (line.size() < 4096) line += c;
        continue;
      }
      // After CR LF, the LF finds an empty line and draws no second answer.
      if (!line.empty()) answer(line);
      line.clear();
    }
  }
}
}  // namespace

void at_modem_start() {
  static bool started = [] {
    sandbox_root();
    char name[128];
    if (openpty(&g_master, &g_slave, name, nullptr, nullptr) != 0) std::abort();
    termios t{};
    tcgetattr(g_slave, &t);
    // Without raw mode the terminal would echo each reply to the master, where it would be read as
    // new commands.
    cfmakeraw(&t);
    tcsetattr(g_slave, TCSANOW, &t);
    if (::symlink(name, sandbox_path("/dev/smd7").c_str()) != 0) std::abort();
    std::thread(run).detach();
    return true;
  }();
  (void)started;
}

void at_modem_script(const std::vector<std::string>& answers, AtEcho echo) {
  at_modem_start();
  // One lock over all four changes, so no command pairs a new answer with the old echo mode.
  std::lock_guard<std::mutex> lk(g_mu);
  g_answers = answers;
  g_next = 0;
  g_echo = echo;
  g_seen.clear();
}

std::vector<std::string> at_modem_commands() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_seen;
}

}  // namespace fuzzkit
