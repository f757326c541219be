// morvax_alpaca: every camera the SDK finds, as ASCOM Alpaca camera devices.
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include <morvax_wrapper_version.h>

#include "server.h"

#if !defined(_WIN32)
#  include <csignal>
#endif

namespace {

// The defaults are plain text here, so a change to one, such as PortOptions' 30 and 10 seconds,
// must be repeated by hand.
constexpr const char *kUsage =
    "usage: morvax_alpaca [--port N] [--bind ADDRESS] [--discovery-port N | --no-discovery]\n"
    "                     [--idle-timeout SECONDS] [--reconnect-timeout SECONDS]\n"
    "                     [--read-margin SECONDS] [--list-members] [--version] [--help]\n"
    "Serves every camera the SDK finds as ASCOM Alpaca camera devices 0 to N-1.\n"
    "  --port N             HTTP port (default 11111; 0 picks a free one)\n"
    "  --bind ADDRESS       address to listen on (default 127.0.0.1; 0.0.0.0 shares the\n"
    "                       cameras with the network: anyone who reaches the port can\n"
    "                       drive them, Alpaca has no authentication)\n"
    "  --discovery-port N   UDP port of Alpaca discovery (default 32227), on the --bind\n"
    "                       address: 127.0.0.1 answers probes sent to 127.0.0.1 only,\n"
    "                       0.0.0.0 answers the broadcasts of every network\n"
    "  --no-discovery       answer no discovery request\n"
    "  --idle-timeout S     close a connection that moves no byte this long (default 30)\n"
    "  --reconnect-timeout S  a camera that drops off the bus: wait up to S seconds for\n"
    "                       it, open it again and set it as before (default 30; 0: none)\n"
    "  --read-margin S      a frame's read not back after the exposure, its readout and S\n"
    "                       seconds is cancelled, the camera opened again (default 10)\n"
    "  --list-members       print the camera members served, as JSON, and exit\n";

bool number(const char *text, long long min, long long max, long long &out) {
  const char *end = text + std::strlen(text);
  // The whole text must be the number: "80x" stops at the x and is refused, and a value too large
  // for long long sets `ec`. `out` may be written even when the range test then fails.
  const auto [p, ec] = std::from_chars(text, end, out);
  return *text && ec == std::errc() && p == end && out >= min && out <= max;
}

// Seconds, fractions allowed, within [min, max].
bool real(const char *text, double min, double max, double &out) {
  char *end = nullptr;
  // strtod sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  const double v = std::strtod(text, &end);
  // The range test is negated as a whole so that "nan", which strtod accepts, is refused too: its
  // comparisons are false. `out` is untouched on failure.
  if (!*text || errno != 0 || end == text || *end != '\0' || !(v >= min && v <= max)) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
#if !defined(_WIN32)
  std::signal(SIGPIPE, SIG_IGN);  // a client gone mid-answer is a failed write, not the end
#endif
  morvax_alpaca::ServerOptions options;
  morvax_alpaca::PortOptions port_options;
  double seconds = 0;
  // Arguments act in order: --help, --list-members and --version exit where they are met, before
  // the SDK is started, but a bad argument ahead of them ends the program first.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Null for the last argument, so a closing "--port" with no value falls through to the
    // bad-argument branch.
    const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
    long long n = 0;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--list-members") {
      std::puts(morvax_alpaca::CameraDevice::member_list().dump(1).c_str());
      return 0;
    } else if (arg == "--version") {
      std::puts("morvax_alpaca " MORVAX_WRAPPER_VERSION_STRING);
      return 0;
    } else if (arg == "--port" && value && number(value, 0, 65535, n)) {
      options.port = std::uint16_t(n);
    } else if (arg == "--bind" && value) {
      options.bind = value;
    } else if (arg == "--discovery-port" && value && number(value, 0, 65535, n)) {
      options.discovery_port = int(n);
    } else if (arg == "--no-discovery") {
      // Lies outside the 0 to 65535 that --discovery-port accepts, so no port given by the user
      // can mean off.
      options.discovery_port = -1;
      // Skips the step over a value at the loop's end, as this option takes none.
      continue;
    } else if (arg == "--idle-timeout" && value && number(value, 1, 86400, n)) {
      options.idle = std::chrono::seconds(n);
    } else if (arg == "--reconnect-timeout" && value && real(value, 0, 86400, seconds)) {
      port_options.reconnect_timeout_s = seconds;
    } else if (arg == "--read-margin" && value && real(value, 0.001, 86400, seconds)) {
      // The least margin is 0.001 s, unlike the reconnect timeout, where 0 is allowed and means no
      // wait.
      port_options.read_margin_s = seconds;
    } else {
      // A value out of range also ends here, and the message names the option rather than the
      // value. Status 2 marks a bad command line; failures further on return 1.
      std::fprintf(stderr, "morvax_alpaca: bad argument %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
    // Steps over the value just used: with "--port 8080", `i` moves past 8080 here and the loop
    // then reaches the next option.
    ++i;
  }

  std::vector<std::unique_ptr<morvax_alpaca::CameraDevice>> cameras;
  try {
    // The identifiers come sorted, and the index below becomes the device number. Finding no
    // camera is no error: the server starts with an empty list.
    const std::vector<std::string> ids = morvax_alpaca::scan_cameras();
    for (unsigned i = 0; i < ids.size(); ++i)
      cameras.push_back(std::make_unique<morvax_alpaca::CameraDevice>(i, ids[i], port_options));
  } catch (const morvax_alpaca::CameraError &e) {
    std::fprintf(stderr, "morvax_alpaca: cannot list the cameras: %s\n", e.what());
    return 1;
  }
  try {
    morvax_alpaca::Server server(options, cameras);
    std::printf("morvax_alpaca: %zu camera%s at %s (setup page: %ssetup)\n", cameras.size(),
                cameras.size() == 1 ? "" : "s", server.url().c_str(), server.url().c_str());
    // Output to a pipe or file is buffered, so without the flush the address might not appear
    // while run() is working.
    std::fflush(stdout);
    server.run();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "morvax_alpaca: %s\n", e.what());
    return 1;
  }
  // The server was destroyed at the end of the try block, so the devices go after it and before
  // the closing message.
  cameras.clear();
  std::puts("morvax_alpaca: stopped");
  return 0;
}
