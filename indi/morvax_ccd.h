// INDI camera driver for morvax cameras, on the client layer (morvax_client)
// over morvax_wrapper. The driver's two threads take turns at the camera
// through one gate (camera_gate.h): frame reads and live capture run on one
// worker thread, everything else on INDI's event loop. The live loop
// (live_stream.h) and the recording (recording.h) are classes of their own,
// which reach the driver only through a port of callbacks.
#ifndef MORVAX_INDI_MORVAX_CCD_H
#define MORVAX_INDI_MORVAX_CCD_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <indiccd.h>
#include <inditimer.h>

#include "camera_gate.h"
#include "frame_layout.h"
#include "live_stream.h"
#include "recording.h"
#include "morvax/client/camera_session.h"
#include "morvax/client/reconnect.h"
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
  bool ISNewText(const char *dev, const char *name, char *texts[], char *names[], int n) override;
  // Every way the driver ends (signals, indiserver gone): the recording
  // closed whole, the camera stopped, closed and released. `on_event_loop`:
  // a signal's end, with the server there; else exit() on any thread.
  void end_for_exit(bool on_event_loop);
  // The driver's part of exit(), on the thread that calls it: what the
  // driver still writes goes nowhere, and the camera is ended.
  static void end_before_exit();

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
    std::string element, label;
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
    double temperature = std::numeric_limits<double>::quiet_NaN();  // read at the frame
    bool stuck = false;  // not back at its bound, and cancelled
  };
  // A value the camera refused: its frames are labelled with what it holds.
  struct Refusal {
    morvax::client::Control control;
    double asked;
    std::optional<double> held;  // none: not known (a mode change may have put it back)
    std::string call;            // "C_SetMORVAXParam_Gain failed: status 8 (...)"
  };
  // What labels an exposure's frame, as the camera held it at its start.
  struct FrameLabels {
    std::optional<double> gain, offset;
    std::vector<std::string> history;  // a HISTORY line per refusal standing
  };

  // A client's new values, as INDI hands them on.
  struct NumberUpdate {
    const char *dev, *name;
    double *values;
    char **names;
    int n;
  };
  struct SwitchUpdate {
    const char *dev, *name;
    ISState *states;
    char **names;
    int n;
  };
  // The handlers ISNewNumber() and ISNewSwitch() choose by property; the
  // base_ ones hand it to INDI's own.
  bool base_number(const NumberUpdate &update);
  bool new_camera_index(const NumberUpdate &update);
  bool new_streaming_exposure(const NumberUpdate &update);
  bool new_limits(const NumberUpdate &update);
  bool new_frame(const NumberUpdate &update);
  bool new_controls(ControlGroup &group, const NumberUpdate &update);
  // One number property per group of the contract's controls.
  static std::vector<ControlGroup> contract_control_groups();
  bool new_cooler_power(const NumberUpdate &update);
  bool new_reconnect(const NumberUpdate &update);
  bool base_switch(const SwitchUpdate &update);
  bool new_bayer_pattern(const SwitchUpdate &update);
  bool new_cooler_switch(const SwitchUpdate &update);
  bool new_record_switch(const SwitchUpdate &update);
  bool new_video_stream(const SwitchUpdate &update);
  bool new_read_mode(const SwitchUpdate &update);

  // True for status 0; otherwise a message naming the call and the status.
  bool report(const morvax::client::CallStatus &call,
              INDI::Logger::VerbosityLevel level = INDI::Logger::DBG_ERROR);
  // A control set through the session, its range checked first; a value
  // the camera refuses is said with what it holds instead, and kept in
  // refused_ until the control is set again.
  bool set_control(morvax::client::Control control, double value);
  FrameLabels frame_labels() const;
  // What the driver asks of a control: its property's value (the
  // exposure: the single frames').
  double asked(morvax::client::Control control) const;
  // Gain and offset again, after a bit-depth change cameras reset them at.
  void reapply_after_mode_change();
  // A camera gone from the bus (or stuck in a read): waited for, opened
  // again and set as before, under the camera's lock; said either way.
  bool reconnect_camera(const std::string &what);
  // The stream's camera gone from the bus, on the worker: opened again, set
  // as before and live capture started again; what to say is left for the
  // event loop (stream_reconnection_). True when it streams again.
  bool reconnect_stream(const morvax::client::FrameRead &failed);
  // Connect()'s steps, under the camera's lock; a step that fails has said
  // why, and Connect() closes the camera.
  struct OpenedCamera {
    uint32_t index;
    std::string id;  // as INDI's XML takes it
    bool id_exact;   // the SDK's identifier itself, which a choice can name
  };
  // Shows the camera opened: its scan index, and its identifier as the
  // choice from now on.
  void show_camera_choice(const OpenedCamera &opened);
  bool start_sdk();
  std::optional<OpenedCamera> open_chosen_camera();
  // Read modes, the stream mode, the sensor, the chip and every setting.
  bool take_camera(const OpenedCamera &opened);
  bool take_chip(const OpenedCamera &opened);
  void start_worker();
  void close_camera();
  // Stops what runs, closes the camera and releases the SDK; no messages,
  // no joins (it runs at exit too), every wait bounded.
  void shutdown_camera();
  // Ends the live loop, then a recording and the stream; `for_exit` bounds
  // the waits and sends no messages.
  void end_stream(bool for_exit);
  bool stop_live_loop(std::chrono::milliseconds limit, bool quit);
  // Live capture and the live loop (the stream, a recording or both).
  bool start_live();
  bool live_active();  // the live loop runs or is asked to
  // Recording (recording.h): the camera's raw frames, from the live loop;
  // INDI's stream manager gets only the stream a person watches. `on`: the
  // RECORD_STREAM switch (RECORD_ON, RECORD_DURATION_ON, RECORD_FRAME_ON).
  void start_recording(const char *on);
  bool recording() { return recording_.active(); }
  // Closes the recording and shows RECORD_STREAM off in `shown`; a file that
  // holds no frame is removed. `for_exit`: bounded, no messages.
  void stop_recording(bool for_exit, IPState shown);
  void report_recording_end(const morvax_indi::Recording::Ended &ended, IPState shown);
  void show_recording_off(IPState state);
  // Stream mode, initialisation and then every setting the driver holds.
  bool configure_camera(uint32_t stream_mode);
  bool apply_settings();
  bool apply_frame();
  bool apply_control(const Control &control, double value) {
    return set_control(control.control, value);
  }
  // The frame-buffer rule's size for a read at the current settings; none
  // (said) when the rule gives none.
  std::optional<uint64_t> read_size();
  bool size_read_buffer();  // the live loop's
  uint64_t image_bytes() const;
  // INDI's frame buffer, which single frames are read into: at least
  // `memory` bytes (INDI's own memory, kept for smaller frames), `image` of
  // them encoded and sent. False when INDI has no such memory.
  bool size_frame_buffer(uint64_t memory, uint64_t image);
  bool resize_buffers();
  void update_stream_format();
  INDI_PIXEL_FORMAT stored_pixel_format();
  void apply_bayer_pattern();
  void update_stored_pattern();
  void define_read_modes();

  void worker_main();
  void live_loop(std::unique_lock<std::mutex> &job_lock);
  static void on_wake(int fd, void *self);
  void finish_exposure();
  // After the worker's wake: a recording at its limit, a live loop that failed.
  void live_events();
  void exposure_tick();
  void report_live_faults(bool final_summary);
  // The live stream's way to the camera, the recording and INDI's stream.
  morvax_indi::LiveStream::Port live_port();
  double preview_interval_seconds();
  void update_cooler_power(double temperature);
  bool set_cooler(bool on);
  void show_frame();

  // Properties of the driver's own.
  // The camera: by its identifier when one is chosen (kept in the saved
  // configuration, so the choice stays with the camera whatever order a
  // scan lists them in), else by its place in the scan.
  INDI::PropertyNumber CameraIndexNP{1};
  INDI::PropertyText CameraIdTP{1};
  bool camera_choice_loaded_ = false;
  INDI::PropertySwitch BayerPatternSP{5};
  INDI::PropertyNumber CoolerPowerNP{1};
  INDI::PropertySwitch CoolerSP{2};
  INDI::PropertyNumber StreamStatsNP{2};
  // A camera that drops off the bus: how long to wait for it (0: give up at
  // once), and the margin past exposure and readout after which a read is
  // cancelled. Copied for the worker, which reads them under no lock.
  INDI::PropertyNumber ReconnectNP{2};
  std::atomic<double> reconnect_timeout_s_{morvax::client::reconnect_timeout_s};
  std::atomic<double> read_margin_s_{morvax::client::read_bound_margin_s};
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
  std::vector<uint8_t> read_buffer_;  // the live loop's reads
  uint64_t frame_buffer_memory_ = 0;  // INDI's frame buffer's, under ccdBufferLock
  std::vector<Refusal> refused_;      // guarded by the gate, as the calls

  // Single-frame exposure.
  INDI::Timer exposure_timer_;
  INDI::ElapsedTimer exposure_clock_;
  std::chrono::steady_clock::time_point exposure_started_;
  double exposure_seconds_ = 0;
  uint64_t exposure_id_ = 0;
  bool frame_requested_ = false;
  FrameLabels exposure_labels_;
  double frame_temperature_ = std::numeric_limits<double>::quiet_NaN();

  // Worker thread and its job.
  std::thread worker_;
  std::mutex job_mutex_;
  // Under job_mutex_: the stream's reconnection to say, warning first.
  std::vector<std::pair<bool, std::string>> stream_reconnection_;
  std::condition_variable job_cv_;
  Job job_ = Job::Idle;
  bool reading_ = false;  // a single-frame read taken by the worker and not ended
  bool quit_ = false;
  uint64_t job_exposure_id_ = 0;
  FrameRead frame_read_;
  int wake_pipe_[2] = {-1, -1};

  // The live loop's state, under job_mutex_.
  morvax_indi::LiveStream live_;
  // Opened and closed on the event loop, written by the worker.
  morvax_indi::Recording recording_;
  // When the light of the frame being saved fell (event loop).
  morvax::client::FrameTime exposure_time_;
};

#endif
