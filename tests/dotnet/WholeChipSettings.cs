// The settings the C# tests and the failure sweep's C# session give a camera
// before a frame: the whole chip at 16 bits, 1 ms, gain and offset 50.
namespace Morvax.Wrapper.Tests
{
  static class WholeChipSettings
  {
    public static void Apply(Camera camera, StreamMode mode)
    {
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
    }
  }
}
