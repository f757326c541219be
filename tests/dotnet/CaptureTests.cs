// The C# binding's managed layer on the simulated camera: a single frame and
// live frames into one reused Frame, failures as exceptions naming the
// export and the status, and the SDK's lies (the shared table given as the
// second argument) never turned into a read past a buffer.  Each check
// writes its own scenario into the folder given as the first argument; the
// simulator reads it when the SDK starts.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Runtime.CompilerServices;
using System.Text.RegularExpressions;
using System.Threading;

namespace Morvax.Wrapper.Tests
{
  static class CaptureTests
  {
    static string folder;
    static string liesPath;

    static void Scenario(string name, string json)
    {
      string path = Path.Combine(folder, name + ".json");
      File.WriteAllText(path, json);
      Environment.SetEnvironmentVariable("MORVAX_SIM_SCENARIO", path);
    }

    /// <summary>A scenario of the fragment's keys over a quick run's, with a
    /// journal; returns the journal's path.</summary>
    static string JournalledScenario(string name, Dictionary<string, object> fragment)
    {
      var scenario = new Dictionary<string, object> { { "time_scale", 0.0 },
                                                      { "journal", name + ".journal" } };
      foreach (var key in fragment)
        scenario[key.Key] = key.Value;
      string journal = Path.Combine(folder, name + ".journal");
      File.Delete(journal);
      Scenario(name, Json.Write(scenario));
      return journal;
    }

    /// <summary>The operations of the journal's calls, in order.</summary>
    static string[] JournalOps(string journal)
    {
      var op = new Regex("\"op\":\"([A-Za-z]+)\"");
      return File.ReadAllLines(journal).Select(line => op.Match(line).Groups[1].Value).ToArray();
    }

    static void ExpectJournalEnd(string journal, params string[] last)
    {
      string[] ops = JournalOps(journal);
      string end = string.Join(" ", ops.Skip(Math.Max(0, ops.Length - last.Length)));
      Harness.Equal(end, string.Join(" ", last), "the journal's last calls");
    }

    static ushort Stamp16(Frame frame, int offset)
    {
      return BitConverter.ToUInt16(frame.Buffer, offset);
    }

    static long JournalUs(string text)
    {
      DateTime t = DateTime.ParseExact(text, "yyyy-MM-dd'T'HH:mm:ss.ffffff",
                                       System.Globalization.CultureInfo.InvariantCulture,
                                       System.Globalization.DateTimeStyles.AdjustToUniversal |
                                       System.Globalization.DateTimeStyles.AssumeUniversal);
      return (t.Ticks - new DateTime(1970, 1, 1, 0, 0, 0, DateTimeKind.Utc).Ticks) / 10;
    }

    /// <summary>Each frame's stamps within their stated uncertainty of the
    /// journal's exposure (give or take the journal's 50 microseconds); the
    /// uncertainty, measured, under the bound for the median frame, since a
    /// loaded machine may hold a call up.</summary>
    static void ExpectWithinStated(string journal, List<FrameTime> times, long medianBoundUs)
    {
      var light = new Regex("\"exposure_start_utc\":\"([^\"]+)\",\"exposure_end_utc\":\"([^\"]+)\"");
      var spans = File.ReadAllLines(journal).Select(line => light.Match(line))
                      .Where(m => m.Success).ToList();
      Harness.Equal(spans.Count, times.Count, "frames in the journal");
      for (int i = 0; i < times.Count; ++i) {
        FrameTime t = times[i];
        Harness.Expect(t.Known, "frame " + (i + 1) + " has its times");
        Harness.Equal(t.Source, FrameTime.HostBracket, "the clock");
        long start = JournalUs(spans[i].Groups[1].Value), end = JournalUs(spans[i].Groups[2].Value);
        Harness.Expect(Math.Abs(t.StartMicroseconds - start) <= t.UncertaintyMicroseconds + 50,
                       string.Format("frame {0}: start {1} within {2} us of {3}", i + 1,
                                     t.StartMicroseconds, t.UncertaintyMicroseconds, start));
        Harness.Expect(Math.Abs(t.EndMicroseconds - end) <= t.UncertaintyMicroseconds + 50,
                       string.Format("frame {0}: end {1} within {2} us of {3}", i + 1,
                                     t.EndMicroseconds, t.UncertaintyMicroseconds, end));
      }
      var widths = times.Select(t => t.UncertaintyMicroseconds).OrderBy(w => w).ToList();
      Harness.Expect(widths[widths.Count / 2] < medianBoundUs,
                     "median uncertainty " + widths[widths.Count / 2] + " us");
    }

    static uint Stamp32(Frame frame, int offset)
    {
      return BitConverter.ToUInt32(frame.Buffer, offset);
    }

    static void ExpectStamp(Frame frame, uint number)
    {
      Harness.Equal(System.Text.Encoding.ASCII.GetString(frame.Buffer, 0, 4), "MVXS", "stamp");
      Harness.Equal(Stamp32(frame, 4), number, "frame number in the stamp");
    }

    /// <summary>The stamp's account of the frame's geometry.</summary>
    static FrameGeometry StampGeometry(Frame frame)
    {
      return new FrameGeometry(Stamp32(frame, 20), Stamp32(frame, 24), frame.Buffer[18],
                               frame.Buffer[19]);
    }

    static Camera Configure(Sdk sdk, StreamMode mode)
    {
      Camera camera = sdk.Open(0);
      WholeChipSettings.Apply(camera, mode);
      return camera;
    }

    /// <summary>One frame in <paramref name="mode"/>: an exposure and its
    /// read, or live capture and a read that waits.</summary>
    static void TakeFrame(Camera camera, StreamMode mode, Frame frame)
    {
      if (mode == StreamMode.SingleFrame) {
        camera.StartExposure();
        camera.ReadSingleFrame(frame);
      } else {
        camera.SetTraffic(0);
        camera.StartLive();
        camera.ReadLiveFrame(frame, TimeSpan.FromSeconds(10));
      }
    }

    // Each lie of the shared table, on a single frame and on a live frame:
    // the frame delivered whole, or the read refused naming the call; the
    // camera closed and released either way.
    static void CheckLie(Dictionary<string, object> lie, StreamMode mode)
    {
      string name = "lie_" + lie["name"] + "_" + mode;
      string journal = JournalledScenario(name, Json.Object(lie["scenario"]));
      var frame = new Frame();
      MorvaxException refused = null;
      using (var sdk = new Sdk())
      using (Camera camera = Configure(sdk, mode)) {
        try {
          TakeFrame(camera, mode, frame);
        } catch (MorvaxException error) {
          refused = error;
        }
      }
      string[] end = mode == StreamMode.Live
                         ? new[] { "StopMORVAXLive", "CloseMORVAX", "ReleaseMORVAXResource" }
                         : new[] { "CloseMORVAX", "ReleaseMORVAXResource" };
      ExpectJournalEnd(journal, end);
      string read = mode == StreamMode.Live ? "C_GetMORVAXLiveFrame" : "C_GetMORVAXSingleFrame";
      if ((string)lie["outcome"] == "frame") {
        Harness.Expect(refused == null, "the frame was refused: " + refused);
        var whole = new FrameGeometry(3072, 2048, 16, 1);
        Harness.Equal(frame.Geometry, whole, "the frame's geometry");
        Harness.Expect(frame.Buffer.Length >= whole.Bytes, "a buffer for the whole frame");
        ExpectStamp(frame, 1);
        Harness.Equal(StampGeometry(frame), whole, "the stamp's geometry");
      } else {
        Harness.Expect(refused != null, "no exception");
        if (refused != null)
          Harness.Expect(refused.Export == read || refused.Export == "C_GetMORVAXMemLength",
                         "the refusal names " + refused.Export);
        Harness.Equal(frame.Length, 0L, "no frame kept");
      }
    }

    // Settings and the frame they ask for, each taken as a single frame: the
    // binding's account of the request must agree with the camera's.
    struct SettingsCase
    {
      public string Name, Sensor;
      public Action<Camera> Apply;
      public FrameGeometry Expected;
    }

    static readonly SettingsCase[] SettingsCases = {
      new SettingsCase { Name = "whole chip", Sensor = "mono", Apply = c => {},
                         Expected = new FrameGeometry(3072, 2048, 16, 1) },
      new SettingsCase { Name = "8 bits", Sensor = "mono", Apply = c => c.SetBits(8),
                         Expected = new FrameGeometry(3072, 2048, 8, 1) },
      new SettingsCase { Name = "binned 2 x 3", Sensor = "mono", Apply = c => c.SetBinning(2, 3),
                         Expected = new FrameGeometry(1536, 682, 16, 1) },
      new SettingsCase { Name = "a region of the binned chip", Sensor = "mono", Apply = c => {
                           c.SetBinning(2, 2);
                           c.SetRegion(10, 20, 100, 50);
                         }, Expected = new FrameGeometry(100, 50, 16, 1) },
      new SettingsCase { Name = "binning after a region", Sensor = "mono", Apply = c => {
                           c.SetRegion(10, 20, 100, 50);
                           c.SetBinning(4, 4);
                         }, Expected = new FrameGeometry(768, 512, 16, 1) },
      new SettingsCase { Name = "initialise after a region", Sensor = "mono", Apply = c => {
                           c.SetBinning(2, 2);
                           c.SetRegion(10, 20, 100, 50);
                           c.Initialize();
                         }, Expected = new FrameGeometry(1536, 1024, 16, 1) },
      new SettingsCase { Name = "debayered colour", Sensor = "color", Apply = c => c.SetDebayer(true),
                         Expected = new FrameGeometry(3840, 2160, 16, 3) },
      new SettingsCase { Name = "debayered colour, 8 bits, region", Sensor = "color", Apply = c => {
                           c.SetDebayer(true);
                           c.SetBits(8);
                           c.SetRegion(0, 0, 64, 32);
                         }, Expected = new FrameGeometry(64, 32, 8, 3) },
    };

    static void CheckSettings(SettingsCase c)
    {
      Scenario("settings", "{\"time_scale\": 0, \"sensor\": \"" + c.Sensor + "\"}");
      using (var sdk = new Sdk())
      using (Camera camera = sdk.Open(0)) {
        camera.SetStreamMode(StreamMode.SingleFrame);
        camera.Initialize();
        c.Apply(camera);
        Harness.Equal(camera.RequestedFrame, c.Expected, "the requested frame");
        var frame = new Frame();
        camera.StartExposure();
        camera.ReadSingleFrame(frame);
        Harness.Equal(frame.Geometry, c.Expected, "the frame read");
        Harness.Equal(StampGeometry(frame), c.Expected, "the stamp's geometry");
      }
    }

    // What a program leaves undisposed for the collector, and the calls that
    // must then end the journal: live capture stopped, cameras closed, and
    // only then the SDK released, as Dispose does.
    struct DroppedCase
    {
      public string Name;
      public uint Cameras;
      public Action<Sdk> Leave;
      public string[] End;
    }

    static readonly DroppedCase[] DroppedCases = {
      new DroppedCase { Name = "a live camera", Cameras = 1, Leave = sdk => {
                          Camera camera = Configure(sdk, StreamMode.Live);
                          camera.StartLive();
                        }, End = new[] { "BeginMORVAXLive", "StopMORVAXLive", "CloseMORVAX",
                                         "ReleaseMORVAXResource" } },
      new DroppedCase { Name = "a camera not live", Cameras = 1,
                        Leave = sdk => sdk.Open(0).SetReadMode(1),
                        End = new[] { "SetMORVAXReadMode", "CloseMORVAX",
                                      "ReleaseMORVAXResource" } },
      new DroppedCase { Name = "no camera", Cameras = 1, Leave = sdk => {},
                        End = new[] { "ScanMORVAX", "ReleaseMORVAXResource" } },
      new DroppedCase { Name = "two live cameras", Cameras = 2, Leave = sdk => {
                          for (uint index = 0; index < 2; ++index) {
                            Camera camera = sdk.Open(index);
                            camera.SetStreamMode(StreamMode.Live);
                            camera.Initialize();
                            camera.StartLive();
                          }
                        }, End = new[] { "StopMORVAXLive", "CloseMORVAX", "StopMORVAXLive",
                                         "CloseMORVAX", "ReleaseMORVAXResource" } },
    };

    [MethodImpl(MethodImplOptions.NoInlining)]
    static void StartAndDrop(Action<Sdk> leave)
    {
      leave(new Sdk());
    }

    static void CheckDropped(DroppedCase c)
    {
      string journal = JournalledScenario("dropped", new Dictionary<string, object> {
          { "camera_count", (double)c.Cameras } });
      StartAndDrop(c.Leave);
      // A few collections at most: the finalisers run in whatever order.
      for (int round = 0; round < 5 && JournalOps(journal).Last() != "ReleaseMORVAXResource";
           ++round) {
        GC.Collect();
        GC.WaitForPendingFinalizers();
      }
      ExpectJournalEnd(journal, c.End);
      Scenario("after_dropped", "{\"time_scale\": 0}");
      using (var sdk = new Sdk())
        Harness.Equal(sdk.CameraCount, 1u, "cameras a later Sdk finds");
    }

    // What a frame says the camera held, against the journal's "held" and
    // the frame's stamp.
    sealed class HeldCase
    {
      public string Name;
      public bool Resets;       // reset_on_mode_change: gain and offset
      public int FailingCall;   // the SetMORVAXParam call that fails, 0: none
      public Func<Camera, Frame, bool> Then;  // after the settings; true: it read the frame
      public double? Gain, Offset;           // the frame's held values (null: not known)
    }

    static Dictionary<string, object> HeldScenario(bool resets, int failingCall = 0)
    {
      var scenario = new Dictionary<string, object> {
        { "chip", new Dictionary<string, object> { { "image_width", 64.0 }, { "image_height", 48.0 } } },
      };
      if (resets)
        scenario["reset_on_mode_change"] = new List<object> { "Gain", "Offset" };
      if (failingCall > 0)
        scenario["status"] = new Dictionary<string, object> { { "SetMORVAXParam", new List<object> {
            new Dictionary<string, object> { { "call", (double)failingCall }, { "status", 8.0 } } } } };
      return scenario;
    }

    static List<Dictionary<string, object>> HeldInJournal(string journal)
    {
      return File.ReadAllLines(journal).Where(line => line.Contains("\"held\""))
          .Select(line => Json.Object(Json.Object(Json.Parse(line))["held"])).ToList();
    }

    // WholeChipSettings' SetMORVAXParam calls: 1 bits, 2 exposure, 3 gain,
    // 4 offset; then SetGain(120), SetOffset(30), SetTargetTemperature(-10)
    // as 5 to 7, and those of the case.
    static readonly HeldCase[] HeldCases = {
      new HeldCase { Name = "as set", Gain = 120, Offset = 30 },
      // A read-mode or bit-depth change sets gain and offset again.
      new HeldCase { Name = "a read mode on a camera that resets", Resets = true, Gain = 120,
                     Offset = 30, Then = (c, f) => { c.SetReadMode(0); return false; } },
      new HeldCase { Name = "bits on a camera that resets", Resets = true, Gain = 120,
                     Offset = 30, Then = (c, f) => { c.SetBits(8); return false; } },
      new HeldCase { Name = "bits on a camera that keeps them", Gain = 120, Offset = 30,
                     Then = (c, f) => { c.SetBits(8); return false; } },
      new HeldCase { Name = "gain set after the bits", Resets = true, Gain = 140, Offset = 30,
                     Then = (c, f) => { c.SetBits(16); c.SetGain(140); return false; } },
      new HeldCase { Name = "the gain refused when set again: the offset still set", Resets = true,
                     FailingCall = 8, Gain = null, Offset = 30, Then = (c, f) => {
                       try {
                         c.SetReadMode(0);  // SetMORVAXParam 8 gain, 9 offset
                         Harness.Fail("a refused gain set again did not throw");
                       } catch (MorvaxException error) {
                         Harness.Equal(error.Export, "C_SetMORVAXParam_Gain", "the call");
                         foreach (string said in new[] { "gain 120", "starting value 0", "read-mode" })
                           Harness.Expect(error.Message.Contains(said), error.Message);
                       }
                       Harness.Equal(c.Held["gain"], null, "gain held after the refusal");
                       return false;
                     } },
      new HeldCase { Name = "a gain the camera refused", FailingCall = 8, Gain = 120, Offset = 30,
                     Then = (c, f) => {
                       try {
                         c.SetGain(77);
                         Harness.Fail("a refused gain did not throw");
                       } catch (MorvaxException) {
                       }
                       return false;
                     } },
      new HeldCase { Name = "held at the exposure's start", Gain = 120, Offset = 30,
                     Then = (c, f) => {
                       c.StartExposure();
                       c.SetGain(200);
                       c.ReadSingleFrame(f);
                       return true;
                     } },
    };

    static void CheckHeld(HeldCase c)
    {
      string journal = JournalledScenario("held", HeldScenario(c.Resets, c.FailingCall));
      var frame = new Frame();
      using (var sdk = new Sdk())
      using (Camera camera = Configure(sdk, StreamMode.SingleFrame)) {
        camera.SetGain(120);
        camera.SetOffset(30);
        camera.SetTargetTemperature(-10);
        if (c.Then == null || !c.Then(camera, frame)) {
          camera.StartExposure();
          camera.ReadSingleFrame(frame);
        }
      }
      Harness.Equal(frame.Held["gain"], c.Gain, "the frame's gain");
      Harness.Equal(frame.Held["offset"], c.Offset, "the frame's offset");
      Harness.Equal(frame.Held["exposure"], (double?)1000, "the frame's exposure");
      Dictionary<string, object> held = HeldInJournal(journal).Last();
      foreach (var control in new[] { new[] { "gain", "Gain" }, new[] { "offset", "Offset" },
                                      new[] { "exposure", "Exposure" }, new[] { "bits", "Bits" } }) {
        double? value = frame.Held[control[0]];
        if (value.HasValue)
          Harness.Equal(value.Value, (double)held[control[1]], control[0] + " the camera held");
      }
      Harness.Equal((double)Stamp16(frame, 12), (double)held["Gain"], "the stamp's gain");
      Harness.Equal(frame.Temperature, (double)held["CurrentTemperature"], "the temperature");
    }

    static KeyValuePair<string, Action> Check(string name, Action check)
    {
      return new KeyValuePair<string, Action>(name, check);
    }

    /// <summary>The "held" objects of the journal's delivered frames, as
    /// text, and the lines after the last open.</summary>
    static string[] HeldLines(string journal)
    {
      return File.ReadAllLines(journal).Where(line => line.Contains("\"held\"")).ToArray();
    }

    static void CheckReconnect()
    {
      string journal = JournalledScenario("vanish", new Dictionary<string, object> {
          { "chip", new Dictionary<string, object> { { "image_width", 64.0 },
                                                     { "image_height", 48.0 } } },
          { "vanish", new Dictionary<string, object> { { "after_frames", 1.0 },
                                                       { "seconds", 0.3 } } },
          { "reset_on_mode_change", new List<object> { "Gain", "Offset" } } });
      using (var sdk = new Sdk())
      using (Camera camera = sdk.Open(0)) {
        camera.SetReadMode(1);
        camera.SetStreamMode(StreamMode.SingleFrame);
        camera.Initialize();
        camera.SetBits(8);
        camera.SetBinning(2, 2);
        camera.SetRegion(3, 5, 20, 10);
        camera.SetExposure(2000);
        camera.SetGain(120);
        camera.SetOffset(30);
        camera.SetTargetTemperature(-5);
        var frame = new Frame();
        camera.StartExposure();
        camera.ReadSingleFrame(frame);
        try {
          camera.StartExposure();
          Harness.Fail("an exposure on a camera that went");
        } catch (MorvaxDisconnectedException e) {
          Harness.Equal(e.Export, "C_ExpMORVAXSingleFrame", "the call that met it");
          Harness.Equal(e.Status, (uint?)11, "its status");
        }
        Stopwatch waited = Stopwatch.StartNew();
        string said = camera.Reconnect(TimeSpan.FromSeconds(20));
        Harness.Expect(waited.Elapsed >= TimeSpan.FromSeconds(0.25), "waited for it: " + said);
        Harness.Expect(said.StartsWith("camera MVX-SIM-0001 is back after"), said);
        Harness.Expect(said.EndsWith("set again: read mode 1, stream mode SingleFrame, " +
                                     "Initialize, 8 bits, binning 2x2, region 3,5 20x10, Gain 120, " +
                                     "Offset 30, Exposure 2000, TargetTemperature -5"), said);
        camera.StartExposure();
        camera.ReadSingleFrame(frame);
        ExpectStamp(frame, 1);
      }
      string[] held = HeldLines(journal);
      Harness.Equal(held.Length, 2, "frames delivered");
      foreach (string line in held)
        foreach (string part in new[] { "\"ReadMode\":1,", "\"Bits\":8,", "\"BinX\":2,",
                                        "\"X\":3,", "\"Y\":5,", "\"Width\":20,",
                                        "\"Gain\":120.0,", "\"Offset\":30.0,",
                                        "\"Exposure\":2000.0," })
          Harness.Expect(line.Contains(part), "held " + part + " in " + line);
      ExpectJournalEnd(journal, "CloseMORVAX", "ReleaseMORVAXResource");

      // A camera that stays away: the wait ends at its bound.
      JournalledScenario("away", new Dictionary<string, object> {
          { "vanish", new Dictionary<string, object> { { "after_calls", 1.0 },
                                                       { "seconds", 600.0 } } } });
      using (var sdk = new Sdk()) {
        Camera camera = sdk.Open(0);
        camera.SetStreamMode(StreamMode.SingleFrame);  // its first call, then it goes
        try {
          camera.Initialize();
          Harness.Fail("a call on a camera that went");
        } catch (MorvaxDisconnectedException) {
        }
        Stopwatch waited = Stopwatch.StartNew();
        try {
          camera.Reconnect(TimeSpan.FromSeconds(0.3));
          Harness.Fail("a camera that stays away came back");
        } catch (MorvaxDisconnectedException e) {
          Harness.Expect(e.Message.Contains("did not come back within 0.3 s"), e.Message);
        }
        Harness.Expect(waited.Elapsed < TimeSpan.FromSeconds(10), "a bounded wait");
        camera.Dispose();
      }
    }

    static void CheckReadBound()
    {
      string journal = JournalledScenario("blocked", new Dictionary<string, object> {
          { "chip", new Dictionary<string, object> { { "image_width", 64.0 },
                                                     { "image_height", 48.0 } } },
          { "block", new Dictionary<string, object> {
              { "GetMORVAXSingleFrame", new Dictionary<string, object> { { "call", 1.0 } } } } } });
      using (var sdk = new Sdk())
      using (Camera camera = sdk.Open(0)) {
        camera.SetStreamMode(StreamMode.SingleFrame);
        camera.Initialize();
        camera.SetExposure(1000);
        camera.ReadMargin = TimeSpan.FromSeconds(0.3);
        var frame = new Frame();
        camera.StartExposure();
        Stopwatch waited = Stopwatch.StartNew();
        try {
          camera.ReadSingleFrame(frame);
          Harness.Fail("a read that never returns returned a frame");
        } catch (MorvaxTimeoutException e) {
          Harness.Equal(e.Export, "C_GetMORVAXSingleFrame", "the read");
        }
        Harness.Expect(waited.Elapsed >= TimeSpan.FromSeconds(0.3), "waited to its bound");
        Harness.Expect(waited.Elapsed < TimeSpan.FromSeconds(10), "and no longer");
        camera.StartExposure();
        camera.ReadSingleFrame(frame);
        Harness.Equal(frame.Width, 64u, "the next frame");
      }
      Harness.Expect(JournalOps(journal).Contains("CancelMORVAXExposingAndReadout"), "cancelled");
      ExpectJournalEnd(journal, "CloseMORVAX", "ReleaseMORVAXResource");
    }

    static IEnumerable<KeyValuePair<string, Action>> Checks()
    {
      yield return Check("a camera that went comes back as it was (Reconnect)", CheckReconnect);
      yield return Check("a read that never returns is cancelled at its bound", CheckReadBound);
      yield return new KeyValuePair<string, Action>("single frame", () => {
        Scenario("single", "{\"time_scale\": 0}");
        using (var sdk = new Sdk()) {
          Harness.Equal(sdk.CameraCount, 1u, "cameras");
          Harness.Equal(sdk.CameraId(0), "MVX-SIM-0001", "identifier");
          using (Camera camera = Configure(sdk, StreamMode.SingleFrame)) {
            Harness.Equal(camera.ReadModeCount, 2u, "read modes");
            Harness.Equal(camera.ReadModeName(0), "Standard", "read mode 0");
            ChipInfo chip = camera.ChipInfo;
            Harness.Equal(chip.ImageWidth, 3072u, "image width");
            Harness.Equal(chip.ImageHeight, 2048u, "image height");
            Harness.Equal(chip.PixelWidthUm, 4.5, "pixel width");
            var frame = new Frame();
            camera.StartExposure();
            camera.ReadSingleFrame(frame);
            Harness.Equal(frame.Width, 3072u, "frame width");
            Harness.Equal(frame.Height, 2048u, "frame height");
            Harness.Equal(frame.BitsPerPixel, 16u, "bits per pixel");
            Harness.Equal(frame.Channels, 1u, "channels");
            Harness.Equal(frame.Length, 3072L * 2048 * 2, "frame bytes");
            ExpectStamp(frame, 1);
            Harness.Equal(Stamp32(frame, 8), 1000u, "exposure in the stamp");
            camera.CancelExposure();
            Harness.Expect(!double.IsNaN(camera.Temperature), "a temperature");
          }
        }
      });
      yield return new KeyValuePair<string, Action>("live frames into one buffer", () => {
        Scenario("live", "{\"time_scale\": 0, \"live_failures\": {\"every\": 3}}");
        using (var sdk = new Sdk())
        using (Camera camera = Configure(sdk, StreamMode.Live)) {
          camera.SetTraffic(0);
          camera.StartLive();
          var frame = new Frame();
          byte[] buffer = null;
          uint frames = 0, misses = 0, status;
          while (frames < 5 && misses < 100) {
            if (!camera.TryReadLiveFrame(frame, out status)) {
              Harness.Equal(status, 6u, "status of a read without a frame");
              ++misses;
              continue;
            }
            ++frames;
            if (buffer == null)
              buffer = frame.Buffer;
            Harness.Expect(ReferenceEquals(frame.Buffer, buffer), "the frame's buffer is reused");
            Harness.Equal(frame.Width, 3072u, "live frame width");
            Harness.Equal(System.Text.Encoding.ASCII.GetString(frame.Buffer, 0, 4), "MVXS", "stamp");
          }
          Harness.Equal(frames, 5u, "live frames read");
          Harness.Expect(misses > 0, "a failed live read (every third) was reported as such");
          camera.StopLive();
        }
      });
      yield return new KeyValuePair<string, Action>("failing status throws", () => {
        Scenario("status", "{\"time_scale\": 0, \"status\": {\"InitMORVAX\": \"0xFFFFFFFF\"}}");
        using (var sdk = new Sdk())
        using (Camera camera = sdk.Open(0)) {
          try {
            camera.Initialize();
            Harness.Fail("no exception");
          } catch (MorvaxException error) {
            Harness.Equal(error.Export, "C_InitMORVAX", "export");
            Harness.Equal(error.Status, (uint?)0xffffffffu, "status");
            Harness.Expect(error.Message.Contains("0xFFFFFFFF"), "the message shows the status");
          }
        }
      });
      // Each settable control of the contract has Set<its name in Pascal
      // case> on Camera, which reaches that control's export: a value in
      // range is taken, one above it is refused by the camera, naming it.
      yield return new KeyValuePair<string, Action>("a named setter per control", () => {
        Scenario("setters", "{\"time_scale\": 0, \"sensor\": \"color\"}");
        using (var sdk = new Sdk())
        using (Camera camera = sdk.Open(0)) {
          int settable = 0;
          foreach (Control control in Controls.All.Where(c => !c.ReadOnly)) {
            ++settable;
            string name = "Set" + string.Concat(Regex.Matches(control.Name, "[A-Za-z0-9]+")
                .Cast<Match>().Select(m => char.ToUpperInvariant(m.Value[0]) +
                                           m.Value.Substring(1).ToLowerInvariant()));
            var setter = typeof(Camera).GetMethod(name);
            if (setter == null || setter.GetParameters().Length != 1) {
              Harness.Fail("Camera has no " + name + "(value) for the " + control.Name);
              continue;
            }
            Type type = setter.GetParameters()[0].ParameterType;
            setter.Invoke(camera, new[] { Convert.ChangeType(control.Initial, type) });
            try {
              setter.Invoke(camera, new[] { Convert.ChangeType(control.Max + 1, type) });
              Harness.Fail(name + "(" + (control.Max + 1) + ") was taken");
            } catch (System.Reflection.TargetInvocationException error) {
              var refused = error.InnerException as MorvaxException;
              Harness.Expect(refused != null, name + " threw " + error.InnerException);
              if (refused != null)
                Harness.Equal(refused.Export, control.Exports[0], name + "'s export");
            }
          }
          Harness.Expect(settable > 0, "the contract lists settable controls");
        }
      });
      yield return new KeyValuePair<string, Action>("no handle throws", () => {
        Scenario("null", "{\"time_scale\": 0, \"open_returns_null\": true}");
        using (var sdk = new Sdk()) {
          try {
            sdk.Open(0).Dispose();
            Harness.Fail("no exception");
          } catch (MorvaxException error) {
            Harness.Equal(error.Export, "C_OpenMORVAX", "export");
            Harness.Equal(error.Status, (uint?)null, "status");
          }
        }
      });
      yield return new KeyValuePair<string, Action>("unterminated identifier", () => {
        const string id = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd";
        Scenario("id", "{\"time_scale\": 0, \"camera_id\": \"" + id + "\"}");
        using (var sdk = new Sdk()) {
          Harness.Equal(sdk.CameraId(0), id, "all 40 bytes");
          using (Camera camera = sdk.Open(0))
            Harness.Expect(camera.Handle != IntPtr.Zero, "opened by its 40-byte identifier");
        }
      });
      yield return Check("a second open of a camera is refused", () => {
        string journal = JournalledScenario("reopen", new Dictionary<string, object>());
        using (var sdk = new Sdk()) {
          Camera first = sdk.Open(0);
          try {
            sdk.Open(0).Dispose();
            Harness.Fail("no exception");
          } catch (MorvaxException error) {
            Harness.Equal(error.Export, "C_OpenMORVAX", "export");
            Harness.Expect(error.Message.Contains("already open"), error.Message);
          }
          Harness.Equal(JournalOps(journal).Count(op => op == "OpenMORVAX"), 1,
                        "opens that reached the SDK");
          first.SetStreamMode(StreamMode.SingleFrame);  // the first camera still works
          first.Dispose();
          using (Camera again = sdk.Open(0))
            again.Initialize();
        }
        ExpectJournalEnd(journal, "OpenMORVAX", "InitMORVAX", "CloseMORVAX", "ReleaseMORVAXResource");
      });
      yield return Check("disposing the SDK stops, closes and releases", () => {
        string journal = JournalledScenario("dispose", new Dictionary<string, object>());
        var sdk = new Sdk();
        Camera camera = Configure(sdk, StreamMode.Live);
        camera.StartLive();
        sdk.Dispose();
        ExpectJournalEnd(journal, "BeginMORVAXLive", "StopMORVAXLive", "CloseMORVAX",
                         "ReleaseMORVAXResource");
        try {
          camera.StartLive();
          Harness.Fail("a disposed camera was used");
        } catch (ObjectDisposedException) {
        }
      });
      yield return Check("a failed start is released, and a later Sdk starts", () => {
        var failure = new Dictionary<string, object> { { "call", 1.0 }, { "status", 5.0 } };
        string journal = JournalledScenario("failed_start", new Dictionary<string, object> {
            { "status", new Dictionary<string, object> {
                { "InitMORVAXResource", new List<object> { failure } } } } });
        try {
          new Sdk().Dispose();
          Harness.Fail("no exception");
        } catch (MorvaxException error) {
          Harness.Equal(error.Export, "C_InitMORVAXResource", "export");
          Harness.Equal(error.Status, (uint?)5u, "status");
        }
        Harness.Equal(string.Join(" ", JournalOps(journal)),
                      "InitMORVAXResource ReleaseMORVAXResource", "the journal");
        Scenario("after_failed_start", "{\"time_scale\": 0}");
        using (var sdk = new Sdk())
          Harness.Equal(sdk.CameraCount, 1u, "cameras a later Sdk finds");
      });
      foreach (DroppedCase c in DroppedCases)
        yield return Check("collected undisposed: " + c.Name, () => CheckDropped(c));
      yield return Check("single frames are stamped within their uncertainty", () => {
        string journal = JournalledScenario("light_single", new Dictionary<string, object> {
          { "time_scale", 1.0 } });
        var times = new List<FrameTime>();
        using (var sdk = new Sdk())
        using (Camera camera = Configure(sdk, StreamMode.SingleFrame)) {
          camera.SetRegion(0, 0, 64, 48);
          camera.SetExposure(2000);
          var frame = new Frame();
          for (int n = 0; n < 5; ++n) {
            camera.StartExposure();
            camera.ReadSingleFrame(frame);
            times.Add(frame.Time);
          }
        }
        ExpectWithinStated(journal, times, 5000);
      });
      yield return Check("live frames are stamped within their uncertainty", () => {
        string journal = JournalledScenario("light_live", new Dictionary<string, object> {
          { "time_scale", 1.0 } });
        var times = new List<FrameTime>();
        using (var sdk = new Sdk())
        using (Camera camera = Configure(sdk, StreamMode.Live)) {
          camera.SetRegion(0, 0, 64, 48);
          camera.SetExposure(20000);
          camera.StartLive();
          var frame = new Frame();
          for (int n = 0; n < 12; ++n) {
            if (n == 6)
              camera.SetExposure(15000);  // the stream starts again
            camera.ReadLiveFrame(frame, TimeSpan.FromSeconds(10));
            times.Add(frame.Time);
            if (n % 4 == 3)
              Thread.Sleep(25);  // late, so that a frame waits for its read
          }
          camera.StopLive();
        }
        ExpectWithinStated(journal, times, 15000);
      });
      yield return Check("a blocking live read waits past reads without a frame", () => {
        Scenario("live_wait", "{\"time_scale\": 0, \"live_failures\": {\"every\": 2}}");
        using (var sdk = new Sdk())
        using (Camera camera = Configure(sdk, StreamMode.Live)) {
          camera.StartLive();
          var frame = new Frame();
          for (uint n = 1; n <= 4; ++n) {
            camera.ReadLiveFrame(frame, TimeSpan.FromSeconds(10));
            ExpectStamp(frame, n);
          }
          camera.StopLive();
        }
      });
      yield return Check("a blocking live read waits for a frame still exposing", () => {
        // 50 s of exposure at a time scale of 0.01: the first frame comes
        // half a second after the start.
        Scenario("live_slow", "{\"time_scale\": 0.01}");
        using (var sdk = new Sdk())
        using (Camera camera = Configure(sdk, StreamMode.Live)) {
          camera.SetExposure(50000000);
          camera.StartLive();
          var frame = new Frame();
          uint status;
          Harness.Expect(!camera.TryReadLiveFrame(frame, out status), "a frame at once");
          camera.ReadLiveFrame(frame, TimeSpan.FromSeconds(30));
          // A reader held up for a frame's time gets a later one.
          Harness.Equal(System.Text.Encoding.ASCII.GetString(frame.Buffer, 0, 4), "MVXS", "stamp");
          Harness.Equal(Stamp32(frame, 8), 50000000u, "exposure in the stamp");
        }
      });
      yield return Check("a blocking live read times out", () => {
        Scenario("live_timeout", "{\"time_scale\": 0, \"live_failures\": {\"from_frame\": 1}}");
        using (var sdk = new Sdk())
        using (Camera camera = Configure(sdk, StreamMode.Live)) {
          camera.StartLive();
          var frame = new Frame();
          camera.ReadLiveFrame(frame, TimeSpan.FromSeconds(10));
          ExpectStamp(frame, 1);
          var timeout = TimeSpan.FromMilliseconds(50);
          Stopwatch waited = Stopwatch.StartNew();
          try {
            camera.ReadLiveFrame(frame, timeout);
            Harness.Fail("no timeout");
          } catch (MorvaxTimeoutException error) {
            Harness.Expect(waited.Elapsed >= timeout, "gave up after " + waited.Elapsed);
            Harness.Equal(error.Export, "C_GetMORVAXLiveFrame", "export");
            Harness.Equal(error.Status, (uint?)Camera.StatusNoNewFrame, "last status");
            Harness.Equal(error.Timeout, timeout, "timeout");
          }
          // Still live: a zero timeout still makes one read.
          try {
            camera.ReadLiveFrame(frame, TimeSpan.Zero);
            Harness.Fail("no timeout");
          } catch (MorvaxTimeoutException) {
          }
          camera.StopLive();
        }
      });
      yield return Check("a blocking live read reports a hard failure at once", () => {
        Scenario("live_failure", "{\"time_scale\": 0, \"live_failures\": {\"first\": 3}, " +
                                     "\"live_failure_status\": \"0xFFFFFFFF\"}");
        using (var sdk = new Sdk())
        using (Camera camera = Configure(sdk, StreamMode.Live)) {
          camera.StartLive();
          var frame = new Frame();
          try {
            camera.ReadLiveFrame(frame, TimeSpan.FromSeconds(60));
            Harness.Fail("no exception");
          } catch (MorvaxTimeoutException error) {
            Harness.Fail("taken as no frame yet: " + error.Message);
          } catch (MorvaxException error) {
            Harness.Equal(error.Export, "C_GetMORVAXLiveFrame", "export");
            Harness.Equal(error.Status, (uint?)0xffffffffu, "status");
          }
        }
      });
      foreach (string order in new[] { "forward", "reversed" }) {
        yield return Check("an identifier keeps its camera, scan " + order, () => {
          string journal = JournalledScenario("choice_" + order, new Dictionary<string, object> {
            { "camera_count", 2.0 }, { "scan_order", order } });
          string first = order == "forward" ? "MVX-SIM-0001" : "MVX-SIM-0002";
          using (var sdk = new Sdk()) {
            Harness.Equal(sdk.CameraId(0), first, "the camera the scan lists first");
            using (Camera camera = sdk.Open("MVX-SIM-0002"))
              Harness.Equal(camera.Id, "MVX-SIM-0002", "the camera opened by identifier");
            using (Camera camera = sdk.Open(0))
              Harness.Equal(camera.Id, first, "the camera opened by index");
            try {
              sdk.Open("MVX-SIM-0003");
              Harness.Fail("an identifier no camera has was opened");
            } catch (MorvaxException error) {
              Harness.Expect(error.Message.Contains("the cameras found: MVX-SIM-000"), error.Message);
            }
          }
          var opened = new Regex("\"op\":\"OpenMORVAX\".*\"id\":\"([^\"]*)\"");
          string[] ids = File.ReadAllLines(journal).Select(line => opened.Match(line))
                             .Where(m => m.Success).Select(m => m.Groups[1].Value).ToArray();
          Harness.Equal(string.Join(" ", ids), "MVX-SIM-0002 " + first, "the cameras the SDK opened");
        });
      }
      foreach (HeldCase c in HeldCases)
        yield return Check("held: " + c.Name, () => CheckHeld(c));
      yield return Check("held: live frames", () => {
        string journal = JournalledScenario("held_live", HeldScenario(true));
        var frames = new List<Frame>();
        using (var sdk = new Sdk())
        using (Camera camera = Configure(sdk, StreamMode.Live)) {
          camera.SetBits(8);  // puts gain and offset back, and they are set again
          Harness.Equal(camera.Held["gain"], (double?)50, "gain after the bits");
          camera.SetGain(150);
          camera.StartLive();
          for (int n = 0; n < 3; ++n) {
            var frame = new Frame();
            camera.ReadLiveFrame(frame, TimeSpan.FromSeconds(10));
            frames.Add(frame);
          }
          camera.StopLive();
        }
        List<Dictionary<string, object>> held = HeldInJournal(journal);
        Harness.Equal(held.Count, frames.Count, "frames delivered");
        for (int n = 0; n < frames.Count; ++n) {
          Harness.Equal(frames[n].Held["gain"], (double?)held[n]["Gain"], "gain of frame " + n);
          Harness.Equal(frames[n].Held["gain"], (double?)150, "gain of frame " + n);
          Harness.Equal(frames[n].Held["offset"], (double?)held[n]["Offset"], "offset of frame " + n);
          Harness.Equal(frames[n].Held["offset"], (double?)50, "offset of frame " + n);
          Harness.Equal(frames[n].Held["bits"], (double?)held[n]["Bits"], "bits of frame " + n);
          Harness.Equal(frames[n].Temperature, (double)held[n]["CurrentTemperature"],
                        "temperature of frame " + n);
        }
      });
      foreach (SettingsCase c in SettingsCases)
        yield return Check("settings: " + c.Name, () => CheckSettings(c));
      var lies = Json.Array(Json.Object(Json.Read(liesPath))["lies"]).Select(Json.Object).ToList();
      yield return Check("the table of lies has cases", () => Harness.Expect(lies.Count > 0, "lies"));
      foreach (var lie in lies) {
        foreach (StreamMode mode in new[] { StreamMode.SingleFrame, StreamMode.Live })
          yield return Check("lie " + lie["name"] + ", " + mode, () => CheckLie(lie, mode));
      }
    }

    static int Main(string[] arguments)
    {
      folder = arguments[0];
      liesPath = arguments[1];
      return Harness.Run(Checks());
    }
  }
}
