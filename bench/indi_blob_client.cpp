// Exposures taken as INDI's own client library takes them (INDI::BaseClient,
// the library KStars and Ekos build on): BLOBs over the socket, decoded by
// the library before it hands the property on. For indi_bench.py.
//
//     indi_blob_client PORT DEVICE EXPOSURE_SECONDS COUNT
//
// One line per exposure: the ms from the request's send plus the exposure
// to the decoded BLOB's hand-over, and the BLOB's bytes. Exposures follow one
// another: the next is asked for once INDI shows the last one done.
#include <baseclient.h>
#include <basedevice.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

namespace {

using Clock = std::chrono::steady_clock;

class BlobClient : public INDI::BaseClient {
 public:
  // Waits up to `limit` for `ready()`, under the lock.
  template <class Ready>
  bool wait(std::chrono::seconds limit, Ready ready) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ready(); });
  }
  bool exposure_defined() const { return exposure_defined_; }
  bool blob_received() const { return blob_at_.has_value(); }
  bool exposure_done() const { return exposure_done_; }
  void expect_next() {
    std::lock_guard lock(mutex_);
    blob_at_.reset();
    exposure_done_ = false;
  }
  Clock::time_point blob_at() {
    std::lock_guard lock(mutex_);
    return *blob_at_;
  }
  int blob_bytes() {
    std::lock_guard lock(mutex_);
    return blob_bytes_;
  }

 protected:
  void newProperty(INDI::Property property) override {
    if (property.isNameMatch("CCD_EXPOSURE")) {
      std::lock_guard lock(mutex_);
      exposure_defined_ = true;
      changed_.notify_all();
    }
  }
  void updateProperty(INDI::Property property) override {
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mutex_);
    if (property.getType() == INDI_BLOB && property.isNameMatch("CCD1")) {
      blob_at_ = now;
      blob_bytes_ = property.getBLOB()->at(0)->getSize();
    } else if (property.isNameMatch("CCD_EXPOSURE") &&
               (property.getState() == IPS_OK || property.getState() == IPS_ALERT)) {
      exposure_done_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool exposure_defined_ = false, exposure_done_ = false;
  std::optional<Clock::time_point> blob_at_;
  int blob_bytes_ = 0;
};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PORT DEVICE EXPOSURE_SECONDS COUNT\n", argv[0]);
    return 2;
  }
  const unsigned port = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
  const char *device = argv[2];
  const double exposure = std::strtod(argv[3], nullptr);
  const int count = std::atoi(argv[4]);
  constexpr std::chrono::seconds limit{60};

  BlobClient client;
  client.setServer("127.0.0.1", port);
  client.watchDevice(device);
  if (!client.connectServer()) {
    std::fprintf(stderr, "no INDI server on port %u\n", port);
    return 1;
  }
  client.setBLOBMode(B_ALSO, device, nullptr);
  if (!client.wait(limit, [&] { return client.exposure_defined(); })) {
    std::fprintf(stderr, "%s has no CCD_EXPOSURE\n", device);
    return 1;
  }
  for (int k = 0; k < count; ++k) {
    client.expect_next();
    const Clock::time_point sent = Clock::now();
    client.sendNewNumber(device, "CCD_EXPOSURE", "CCD_EXPOSURE_VALUE", exposure);
    if (!client.wait(limit, [&] { return client.blob_received(); })) {
      std::fprintf(stderr, "exposure %d: no BLOB\n", k);
      return 1;
    }
    const std::chrono::duration<double, std::milli> after_end =
        client.blob_at() - sent - std::chrono::duration<double>(exposure);
    std::printf("%.2f %d\n", after_end.count(), client.blob_bytes());
    std::fflush(stdout);
    if (!client.wait(limit, [&] { return client.exposure_done(); })) {
      std::fprintf(stderr, "exposure %d: not shown done\n", k);
      return 1;
    }
  }
  client.disconnectServer();
  return 0;
}
