// INDI camera driver for morvax cameras, on the client layer (morvax_client)
// over morvax_wrapper. The driver's two threads take turns at the camera
// through one gate (camera_gate.h): frame reads and live capture run on one
// worker thread, everything else on INDI's event loop.
#ifndef MORVAX_INDI_MORVAX_CCD_H
#define MORVAX_INDI_MORVAX_CCD_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <indiccd.h>
#include <inditimer.h>

#include "camera_gate.h"
#include "frame_layout.h"
#include "stream_pacer.h"
#include "morvax/client/camera_session.h"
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
  // Every way the driver ends (signals, indiserver gone): the recording
  // closed whole, the camera stopped, closed and released. `on_event_loop`:
  // a signal's end, with the server there; else exit() on any thread.
  void end_for_exit(bool on_event_loop);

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
  // Its range and starting value are the contract's.
  struct Control {
    const char *element, *label;
    morvax::client::Control control;
    double step;
    const morvax::client::ControlFacts &facts() const {
      return morvax::client::control_facts(control);
    }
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
    morvax::client::FrameRead read;
    std::chrono::steady_clock::time_point read_at;
  };

  // True for status 0; otherwise a message naming the call and the status.
  bool report(const morvax::client::CallStatus &call,
              INDI::Logger::VerbosityLevel level = INDI::Logger::DBG_ERROR);
  // A control set through the session, its range checked first.
  bool set_control(morvax::client::Control control, double value);
  void close_camera();
  // Stops what runs, closes the camera and releases the SDK; no messages,
  // no joins (it runs at exit too), every wait bounded.
  void shutdown_camera();
  // Ends a recording and the stream through INDI's stream manager, then the
  // live loop; `for_exit` bounds the waits and sends no messages.
  void end_stream(bool for_exit);
  bool stop_live_loop(std::chrono::milliseconds limit, bool quit);
  // Closes a recording once INDI's recorder took every frame sent; the
  // live loop sends none meanwhile.
  void close_recording(std::chrono::milliseconds limit);
  // A recording whose stream did not start: its file closed and removed.
  void discard_failed_recording();
  // RECORD_OFF: the recording closed whole, the stream (if on) goes on.
  void end_recording();
  // Waits, at most `limit`, until INDI's recorder has begun writing the
  // last frame sent to the recording.
  void wait_for_recorder(std::chrono::milliseconds limit);
  // Stream mode, initialisation and then every setting the driver holds.
  bool configure_camera(uint32_t stream_mode);
  bool apply_settings();
  bool apply_frame();
  bool apply_control(const Control &control, double value) {
    return set_control(control.control, value);
  }
  bool size_read_buffer();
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
  // Hands a live frame to the stream manager: raw when recording, else
  // stretched to 8 bits for a person to see, paced to the preview cap.
  void stream_frame(const morvax::client::FrameRead &read, bool fresh,
                    std::unique_lock<std::mutex> &job_lock);
  // Hands the preview frame waiting for its slot (preview_) to the stream.
  void send_preview(std::unique_lock<std::mutex> &job_lock);
  void set_stream_raw(bool raw);
  double preview_interval_seconds();
  void update_cooler_power(double temperature);
  bool set_cooler(bool on);
  void show_frame();

  // Properties of the driver's own.
  INDI::PropertyNumber CameraIndexNP{1};
  INDI::PropertySwitch BayerPatternSP{5};
  INDI::PropertyNumber CoolerPowerNP{1};
  INDI::PropertySwitch CoolerSP{2};
  INDI::PropertyNumber StreamStatsNP{2};
  std::vector<ISwitch> read_mode_switches_;
  ISwitchVectorProperty ReadModeSP{};
  std::vector<ControlGroup> control_groups_;

  // Camera state, guarded by the gate for the SDK calls.
  morvax_indi::CameraGate camera_;
  morvax::client::CameraSession session_;
  bool live_running_ = false;  // BeginMORVAXLive succeeded, no stop since
  bool properties_defined_ = false;
  bool bayer_chosen_ = false;  // the user (or the saved configuration) chose a pattern
  double pixel_width_ = 0, pixel_height_ = 0;
  // Cooler: regulating to target_temperature_, or off / manual power.
  bool regulating_ = false;
  double manual_pwm_ = 0;
  std::optional<double> ambient_temperature_;
  bool colour_sensor_ = false;
  uint32_t chip_width_ = 0, chip_height_ = 0;
  uint32_t bits_ = 16;
  uint32_t read_mode_ = 0;
  uint32_t exposure_us_ = 1000000;
  double target_temperature_ = 0;
  bool temperature_reading_reported_ = false;
  uint32_t bin_x_ = 1, bin_y_ = 1;
  morvax_indi::Region frame_;  // unbinned, as CCD_FRAME shows it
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
  uint64_t live_dropped_ = 0;  // not sent: the preview cap's slot was taken
  // Of those: left out before their stretch, or stretched and replaced.
  uint64_t preview_unprepared_ = 0, preview_replaced_ = 0;
  // Preview frames handed to INDI later than their slot, and by how much.
  uint64_t preview_late_ = 0;
  std::chrono::steady_clock::duration preview_lateness_{};
  std::string live_failure_;        // a live read's failure that ended the stream
  bool stream_raw_ = true;          // the stream manager takes raw frames (recording)
  double preview_interval_ = 0.1;   // seconds between preview frames
  uint32_t last_frame_bytes_ = 0;   // of the last raw frame sent, to close a recording
  uint64_t recorded_frames_ = 0;    // sent while INDI records, this recording
  bool recording_closing_ = false;  // end_recording(): the live loop waits
  bool live_paused_ = false;        // the live loop waits (recording_closing_)
  // The worker's own.
  std::optional<morvax_indi::StreamPacer> pacer_;
  double pacer_interval_ = -1;
  std::vector<uint8_t> preview_;
  // preview_ holds a frame that waits for its slot until then.
  std::optional<morvax_indi::StreamPacer::Clock::time_point> preview_due_;
};

#endif
