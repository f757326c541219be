// The C# binding's managed layer on the simulated camera: a single frame and
// live frames into one reused Frame, and failures as exceptions naming the
// export and the status.  Each check writes its own scenario into the folder
// given as the first argument; the simulator reads it when the SDK starts.
using System;
using System.Collections.Generic;
using System.IO;

namespace Morvax.Wrapper.Tests
{
  static class CaptureTests
  {
    static string folder;

    static void Scenario(string name, string json)
    {
      string path = Path.Combine(folder, name + ".json");
      File.WriteAllText(path, json);
      Environment.SetEnvironmentVariable("MORVAX_SIM_SCENARIO", path);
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

    static Camera Configure(Sdk sdk, StreamMode mode)
    {
      Camera camera = sdk.Open(0);
      camera.SetReadMode(0);
      camera.SetStreamMode(mode);
      camera.Initialize();
      camera.SetDebayer(false);
      camera.SetBits(16);
      ChipInfo chip = camera.ChipInfo;
      camera.SetBinning(1, 1);
      camera.SetRegion(0, 0, chip.ImageWidth, chip.ImageHeight);
      camera.SetExposure(1000);
      camera.SetGain(50);
      camera.SetOffset(50);
      return camera;
    }

    static IEnumerable<KeyValuePair<string, Action>> Checks()
    {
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
      // A frame read that reports more bytes than the buffer holds (the
      // buffer is sized by C_GetMORVAXMemLength) is a failure, not a frame.
      yield return new KeyValuePair<string, Action>("frame larger than its buffer", () => {
        Scenario("geometry", "{\"time_scale\": 0, \"frame_geometry\": {\"channels\": 3}}");
        using (var sdk = new Sdk())
        using (Camera camera = Configure(sdk, StreamMode.SingleFrame)) {
          var frame = new Frame();
          camera.StartExposure();
          try {
            camera.ReadSingleFrame(frame);
            Harness.Fail("no exception");
          } catch (MorvaxException error) {
            Harness.Equal(error.Export, "C_GetMORVAXSingleFrame", "export");
            Harness.Expect(error.Message.Contains("larger than the buffer"), error.Message);
          }
          Harness.Equal(frame.Length, 0L, "no frame kept");
        }
      });
      yield return new KeyValuePair<string, Action>("no frame length", () => {
        Scenario("length", "{\"time_scale\": 0, \"status\": {\"GetMORVAXMemLength\": 0}}");
        using (var sdk = new Sdk())
        using (Camera camera = Configure(sdk, StreamMode.SingleFrame)) {
          camera.StartExposure();
          try {
            camera.ReadSingleFrame(new Frame());
            Harness.Fail("no exception");
          } catch (MorvaxException error) {
            Harness.Equal(error.Export, "C_GetMORVAXMemLength", "export");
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
    }

    static int Main(string[] arguments)
    {
      folder = arguments[0];
      return Harness.Run(Checks());
    }
  }
}
