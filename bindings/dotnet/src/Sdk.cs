using System;
using System.Text;

namespace Morvax.Wrapper
{
  /// <summary>The SDK's resources, from construction (C_InitMORVAXResource,
  /// then C_ScanMORVAX: the SDK names and opens cameras only after a scan)
  /// to Dispose (C_ReleaseMORVAXResource).  Dispose cameras first.  A
  /// failing status throws MorvaxException, from Dispose too.</summary>
  public sealed class Sdk : IDisposable
  {
    bool released;

    public Sdk()
    {
      MorvaxException.Check("C_InitMORVAXResource", NativeMethods.C_InitMORVAXResource());
      CameraCount = NativeMethods.C_ScanMORVAX();
    }

    /// <summary>The number of cameras the last scan found.</summary>
    public uint CameraCount { get; private set; }

    /// <summary>Scans again (C_ScanMORVAX) and returns the number of cameras.</summary>
    public uint Rescan()
    {
      ThrowIfReleased();
      CameraCount = NativeMethods.C_ScanMORVAX();
      return CameraCount;
    }

    /// <summary>Camera <paramref name="index"/>'s identifier.</summary>
    public string CameraId(uint index)
    {
      return Text.Decode(ReadId(index));
    }

    /// <summary>Opens camera <paramref name="index"/> by its identifier.</summary>
    public Camera Open(uint index)
    {
      // The identifier exactly as the SDK wrote it, always terminated (the
      // SDK may fill all 40 bytes).
      byte[] id = ReadId(index);
      Array.Resize(ref id, id.Length + 1);
      IntPtr handle = NativeMethods.C_OpenMORVAX(id);
      if (handle == IntPtr.Zero)
        throw new MorvaxException("C_OpenMORVAX", "no camera handle for camera " + index +
                                                      " (" + Text.Decode(id) + ")");
      return new Camera(handle);
    }

    public void Dispose()
    {
      if (released)
        return;
      released = true;
      MorvaxException.Check("C_ReleaseMORVAXResource", NativeMethods.C_ReleaseMORVAXResource());
    }

    byte[] ReadId(uint index)
    {
      ThrowIfReleased();
      if (index >= CameraCount)
        throw new ArgumentOutOfRangeException(nameof(index), index,
                                              "the scan found " + CameraCount + " cameras");
      var id = new byte[NativeMethods.TextBufferSize];
      MorvaxException.Check("C_GetMORVAXId", NativeMethods.C_GetMORVAXId(index, id));
      return id;
    }

    void ThrowIfReleased()
    {
      if (released)
        throw new ObjectDisposedException(nameof(Sdk));
    }
  }

  static class Text
  {
    /// <summary>The text up to its terminator, or all of the buffer if the
    /// SDK wrote none.</summary>
    internal static string Decode(byte[] buffer)
    {
      int length = Array.IndexOf(buffer, (byte)0);
      return Encoding.UTF8.GetString(buffer, 0, length < 0 ? buffer.Length : length);
    }
  }
}
