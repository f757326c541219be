// A short session through the C# binding, for the failure sweep: "single"
// takes one frame, "live" five live frames, "reconnect" one frame with a
// camera that may drop off the bus (opened again once, waiting at most 2 s,
// and the frame taken again). Exits 0 only when the session
// succeeded; a failure the binding throws ends it with exit 1, after the
// using blocks have disposed the camera and the SDK.
using System;
using Morvax.Wrapper;
using Morvax.Wrapper.Tests;

static class DotnetSession
{
  static int Main(string[] args)
  {
    try {
      using (var sdk = new Sdk())
      using (Camera camera = sdk.Open(0)) {
        bool live = args.Length > 0 && args[0] == "live";
        WholeChipSettings.Apply(camera, live ? StreamMode.Live : StreamMode.SingleFrame);
        var frame = new Frame();
        if (args.Length > 0 && args[0] == "reconnect") {
          camera.SetTargetTemperature(-5);
          try {
            camera.StartExposure();
          } catch (MorvaxDisconnectedException gone) {
            Console.Error.WriteLine(gone.Message);
            Console.Error.WriteLine(camera.Reconnect(TimeSpan.FromSeconds(2)));
            camera.StartExposure();
          }
          camera.ReadSingleFrame(frame);
          Console.WriteLine("reconnect {0}x{1}", frame.Width, frame.Height);
          return 0;
        }
        if (!live) {
          camera.StartExposure();
          camera.ReadSingleFrame(frame);
          Console.WriteLine("single {0}x{1}", frame.Width, frame.Height);
          return 0;
        }
        camera.StartLive();
        // "No frame yet" (status 6) is polled again for at most a second;
        // any other status is a failure.
        DateTime giveUp = DateTime.UtcNow.AddSeconds(1);
        for (int frames = 0; frames < 5;) {
          uint status;
          if (camera.TryReadLiveFrame(frame, out status)) {
            ++frames;
            giveUp = DateTime.UtcNow.AddSeconds(1);
          } else if (status != 6 || DateTime.UtcNow > giveUp) {
            throw new MorvaxException("C_GetMORVAXLiveFrame", status);
          }
        }
        camera.StopLive();
        Console.WriteLine("live {0}x{1}", frame.Width, frame.Height);
        return 0;
      }
    } catch (MorvaxException error) {
      Console.Error.WriteLine(error.Message);
      return 1;
    }
  }
}
