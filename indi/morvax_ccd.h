// INDI camera driver for morvax cameras, on the flat C interface of
// morvax_wrapper. Every SDK call is made under one lock (the SDK does not
// serialise calls); frame reads and live capture run on one worker thread,
// everything else on INDI's event loop.
#ifndef MORVAX_INDI_MORVAX_CCD_H
#define MORVAX_INDI_MORVAX_CCD_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <indiccd.h>
#include <inditimer.h>

#include "frame_layout.h"
#include "morvax_wrapper.h"

class MorvaxCCD : public INDI::CCD {
 public:
  MorvaxCCD();
  ~MorvaxCCD() override;

  const char *getDefaultName() override { return "Morvax CCD"; }
  bool initProperties() override;
  bool updateProperties() override;
  void ISGetProperties(const char *dev) override;
  bool ISNewNumber(const char *dev, const char *name, double values[], char *names[],
                   int n) override;
  bool ISNewSwitch(const char *dev, const char *name, ISState *states, char *names[],
                   int n) override;

 protected:
  bool Connect() override;
  bool Disconnect() override;
  bool StartExposure(float duration) override;
  bool AbortExposure() override;
  bool UpdateCCDFrame(int x, int y, int w, int h) override;
  bool UpdateCCDBin(int hor, int ver) override;
  bool SetCaptureFormat(uint8_t index) override;
  int SetTemperature(double temperature) override;
  bool StartStreaming() override;
  bool StopStreaming() override;
  void TimerHit() override;
  void addFITSKeywords(INDI::CCDChip *target_chip) override;
  bool saveConfigItems(FILE *fp) override;

 private:
  // One camera parameter the driver holds and sets; the SDK has no getter.
  struct Control {
    const char *element, *label;
    double min, max, step, start;
    uint32_t (*set)(MORVAX_HANDLE, double);
    const char *call;
  };
  struct ControlGroup {
    const char *name, *label;
    bool colour_only;
    std::vector<Control> controls;
    INDI::PropertyNumber property;
  };
  enum class Job { Idle, ReadFrame, Live };
  struct FrameRead {
    uint64_t exposure_id = 0;
    uint32_t status = 0;
    morvax_indi::FrameGeometry geometry;
    std::chrono::steady_clock::time_point read_at;
  };

  // True for status 0; otherwise a message naming the call and the status.
  bool report(const char *call, uint32_t status,
              INDI::Logger::VerbosityLevel level = INDI::Logger::DBG_ERROR);
  void close_camera();
  // Stops what runs, closes the camera and releases the SDK; no messages.
  void shutdown_camera();
  // Stream mode, initialisation and then every setting the driver holds.
  bool configure_camera(uint32_t stream_mode);
  bool apply_settings();
  bool apply_frame();
  bool apply_control(const Control &control, double value);
  bool resize_buffers();
  void update_stream_format();
  void apply_bayer_pattern();
  void define_read_modes();

  void worker_main();
  void live_loop(std::unique_lock<std::mutex> &job_lock);
  static void on_wake(int fd, void *self);
  void finish_exposure();
  void exposure_tick();
  void report_live_faults(bool final_summary);

  // Properties of the driver's own.
  INDI::PropertyNumber CameraIndexNP{1};
  INDI::PropertySwitch BayerPatternSP{5};
  INDI::PropertyNumber CoolerPowerNP{1};
  std::vector<ISwitch> read_mode_switches_;
  ISwitchVectorProperty ReadModeSP{};
  std::vector<ControlGroup> control_groups_;

  // Camera state, guarded by camera_mutex_ for the SDK calls.
  std::mutex camera_mutex_;
  MORVAX_HANDLE handle_ = nullptr;
  bool resources_started_ = false;
  bool colour_sensor_ = false;
  uint32_t chip_width_ = 0, chip_height_ = 0;
  uint32_t bits_ = 16;
  uint32_t read_mode_ = 0;
  uint32_t exposure_us_ = 1000000;
  double target_temperature_ = 0;
  bool temperature_reading_reported_ = false;
  morvax_indi::Region binned_region_;
  std::vector<uint8_t> read_buffer_;

  // Single-frame exposure.
  INDI::Timer exposure_timer_;
  INDI::ElapsedTimer exposure_clock_;
  std::chrono::steady_clock::time_point exposure_started_;
  double exposure_seconds_ = 0;
  uint64_t exposure_id_ = 0;
  bool frame_requested_ = false;

  // Worker thread and its job.
  std::thread worker_;
  std::mutex job_mutex_;
  std::condition_variable job_cv_;
  Job job_ = Job::Idle;
  bool in_live_loop_ = false;
  bool reading_ = false;  // a single-frame read taken by the worker and not ended
  bool live_stopped_ok_ = true;
  bool live_summary_pending_ = false;
  bool quit_ = false;
  uint64_t job_exposure_id_ = 0;
  FrameRead frame_read_;
  int wake_pipe_[2] = {-1, -1};

  // Live capture counters, written by the worker under job_mutex_ and
  // reported from the event loop.
  uint64_t live_frames_ = 0, live_empty_reads_ = 0, live_rejected_ = 0;
  uint32_t live_last_status_ = 0;
  std::string live_fault_;
  uint64_t live_rejected_reported_ = 0;
};

#endif
