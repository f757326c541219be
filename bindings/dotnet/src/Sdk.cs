using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Text;

namespace Morvax.Wrapper
{
  /// <summary>The SDK's resources, from construction (C_InitMORVAXResource,
  /// then C_ScanMORVAX: the SDK names and opens cameras only after a scan)
  /// to Dispose (C_ReleaseMORVAXResource), which first disposes the cameras
  /// still open.  A failing status throws MorvaxException, from Dispose
  /// too.  An Sdk collected undisposed, with its cameras, is released the
  /// same way once they are stopped and closed (see SdkResources).</summary>
  public sealed class Sdk : IDisposable
  {
    bool released;
    readonly SdkResources resources = new SdkResources();
    // The cameras open now, by identifier: one Camera a camera.
    readonly Dictionary<string, Camera> open = new Dictionary<string, Camera>();

    public Sdk()
    {
      uint status = NativeMethods.C_InitMORVAXResource();
      // A failed start may still have started something: it is released
      // like a started one, as every client does, or no later Sdk starts.
      resources.Started();
      if (status != 0) {
        resources.Dispose();
        throw new MorvaxException("C_InitMORVAXResource", status);
      }
      CameraCount = Calls.C_ScanMORVAX();
    }

    /// <summary>The number of cameras the last scan found.</summary>
    public uint CameraCount { get; private set; }

    /// <summary>Scans again (C_ScanMORVAX) and returns the number of cameras.</summary>
    public uint Rescan()
    {
      ThrowIfReleased();
      CameraCount = Calls.C_ScanMORVAX();
      return CameraCount;
    }

    /// <summary>Camera <paramref name="index"/>'s identifier.</summary>
    public string CameraId(uint index)
    {
      return Text.Decode(ReadId(index));
    }

    /// <summary>Opens camera <paramref name="index"/> by its identifier; a
    /// camera already open through this Sdk is refused before the SDK is
    /// asked.</summary>
    public Camera Open(uint index)
    {
      return OpenId(ReadId(index), "camera " + index);
    }

    /// <summary>Opens the camera whose identifier (as CameraId gives it) is
    /// <paramref name="id"/>, wherever the last scan lists it: the choice
    /// stays with the camera when the scan order changes.  An identifier no
    /// camera has throws MorvaxException naming those found.</summary>
    public Camera Open(string id)
    {
      if (id == null)
        throw new ArgumentNullException(nameof(id));
      var found = new List<string>();
      for (uint i = 0; i < CameraCount; ++i) {
        byte[] listed = ReadId(i);
        string text = Text.Decode(listed);
        if (text == id)
          return OpenId(listed, "camera " + i);
        found.Add(text);
        if (found.Count == 16)
          break;  // the SDK's count is outside input: a few are enough to say
      }
      throw new MorvaxException("C_GetMORVAXId", "no camera has the identifier " + id +
                                                     "; the cameras found: " +
                                                     (found.Count == 0 ? "none" : string.Join(", ", found)));
    }

    Camera OpenId(byte[] id, string name)
    {
      // The identifier exactly as the SDK wrote it, always terminated (the
      // SDK may fill all 40 bytes).
      Array.Resize(ref id, id.Length + 1);
      string key = Text.Key(id);
      lock (open) {
        if (open.ContainsKey(key))
          throw new MorvaxException("C_OpenMORVAX", name + " (" + Text.Decode(id) +
                                                        ") is already open");
        CameraHandle handle = CameraHandle.Open(resources, id);
        if (handle.IsInvalid)
          throw new MorvaxException("C_OpenMORVAX", "no camera handle for " + name +
                                                        " (" + Text.Decode(id) + ")");
        var camera = new Camera(this, key, id, handle);
        open.Add(key, camera);
        return camera;
      }
    }

    /// <summary>A camera handle again for <paramref name="id"/> (invalid when
    /// the SDK gives none), for a camera that went and came back.</summary>
    internal CameraHandle Reopen(byte[] id)
    {
      ThrowIfReleased();
      return CameraHandle.Open(resources, id);
    }

    internal void Forget(Camera camera)
    {
      lock (open)
        open.Remove(camera.Key);
    }

    public void Dispose()
    {
      if (released)
        return;
      Camera[] cameras;
      lock (open)
        cameras = new List<Camera>(open.Values).ToArray();
      MorvaxException failed = null;
      foreach (Camera camera in cameras) {
        try {
          camera.Dispose();
        } catch (MorvaxException error) {
          failed = failed ?? error;
        }
      }
      released = true;
      // Released here unless a call on another thread still holds a camera.
      resources.Dispose();
      uint? status = resources.ReleaseStatus;
      if (status.HasValue)
        MorvaxException.Check("C_ReleaseMORVAXResource", status.Value);
      if (failed != null)
        throw failed;
    }

    byte[] ReadId(uint index)
    {
      ThrowIfReleased();
      if (index >= CameraCount)
        throw new ArgumentOutOfRangeException(nameof(index), index,
                                              "the scan found " + CameraCount + " cameras");
      var id = new byte[NativeMethods.TextBufferSize];
      Calls.C_GetMORVAXId(index, id);
      return id;
    }

    void ThrowIfReleased()
    {
      if (released)
        throw new ObjectDisposedException(nameof(Sdk));
    }
  }

  /// <summary>The SDK's resources as a handle: C_ReleaseMORVAXResource when
  /// the Sdk is disposed or collected, and only once no camera handle holds
  /// them any more, so that cameras are closed before the release in either
  /// order of finalisation.</summary>
  sealed class SdkResources : SafeHandle
  {
    /// <summary>The release's status, once it ran.</summary>
    internal uint? ReleaseStatus;

    internal SdkResources() : base(IntPtr.Zero, true)
    {
    }

    public override bool IsInvalid
    {
      get { return handle == IntPtr.Zero; }
    }

    /// <summary>From now on the resources are released.</summary>
    internal void Started()
    {
      SetHandle(new IntPtr(1));
    }

    protected override bool ReleaseHandle()
    {
      ReleaseStatus = NativeMethods.C_ReleaseMORVAXResource();
      return true;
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

    /// <summary>The text's bytes up to its terminator, as a key that no
    /// decoding can make equal to another's.</summary>
    internal static string Key(byte[] buffer)
    {
      int length = Array.IndexOf(buffer, (byte)0);
      return BitConverter.ToString(buffer, 0, length < 0 ? buffer.Length : length);
    }
  }
}
