// A C# application built against a release package's Morvax.Wrapper.dll:
// one frame from the simulated camera.
using System;
using Morvax.Wrapper;

static class PackageConsumer
{
  static void Main()
  {
    using (var sdk = new Sdk())
    using (Camera camera = sdk.Open(0)) {
      camera.SetStreamMode(StreamMode.SingleFrame);
      camera.Initialize();
      camera.SetExposure(1000);
      var frame = new Frame();
      camera.StartExposure();
      camera.ReadSingleFrame(frame);
      Console.WriteLine("csharp: {0} {1}x{2} {3} bits", sdk.CameraId(0), frame.Width, frame.Height,
                        frame.BitsPerPixel);
    }
  }
}
