using System;
using System.Diagnostics;
using System.Threading;

namespace Morvax.Wrapper
{
  public enum StreamMode : uint
  {
    SingleFrame = NativeMethods.StreamModeSingleFrame,
    Live = NativeMethods.StreamModeLive,
  }

  /// <summary>The chip information (C_GetMORVAXChipInfo).</summary>
  public struct ChipInfo
  {
    public double ChipWidthMm, ChipHeightMm;
    public uint ImageWidth, ImageHeight;
    public double PixelWidthUm, PixelHeightUm;
    public uint BitsPerPixel;
  }

  /// <summary>An open camera, from Sdk.Open to Dispose (C_CloseMORVAX).  Every
  /// method forwards to one export through Calls, which throws
  /// MorvaxException on a failing status; the raw exports are in
  /// NativeMethods.</summary>
  public sealed class Camera : IDisposable
  {
    /// <summary>The status of a live read that found no new frame.</summary>
    public const uint StatusNoNewFrame = 6;
    /// <summary>The bits per pixel a camera starts with.</summary>
    public static readonly uint StartingBits = (uint)Controls.Bits.Initial;

    IntPtr handle;
    readonly Sdk owner;
    internal readonly string Key;
    bool live;

    // What the settings made here ask a frame to be; the chip as first read.
    uint binX = 1, binY = 1;
    uint? regionWidth, regionHeight;  // null: the whole binned chip
    uint bits = StartingBits;
    bool debayer;
    ChipInfo? chip;

    internal Camera(Sdk owner, string key, IntPtr handle)
    {
      this.owner = owner;
      Key = key;
      this.handle = handle;
    }

    /// <summary>The SDK's handle, valid until Dispose.</summary>
    public IntPtr Handle
    {
      get {
        if (handle == IntPtr.Zero)
          throw new ObjectDisposedException(nameof(Camera));
        return handle;
      }
    }

    /// <summary>Stops live capture if it runs, and closes the camera; a
    /// failing status throws after both were tried.</summary>
    public void Dispose()
    {
      if (handle == IntPtr.Zero)
        return;
      IntPtr closing = handle;
      handle = IntPtr.Zero;
      MorvaxException failed = null;
      if (live) {
        live = false;
        try {
          Calls.C_StopMORVAXLive(closing);
        } catch (MorvaxException error) {
          failed = error;
        }
      }
      try {
        Calls.C_CloseMORVAX(closing);
      } catch (MorvaxException error) {
        failed = failed ?? error;
      }
      owner.Forget(this);
      if (failed != null)
        throw failed;
    }

    public uint ReadModeCount
    {
      get {
        uint count;
        Calls.C_GetMORVAXReadModeNumber(Handle, out count);
        return count;
      }
    }

    public string ReadModeName(uint index)
    {
      var name = new byte[NativeMethods.TextBufferSize];
      Calls.C_GetMORVAXReadModeName(Handle, index, name);
      return Text.Decode(name);
    }

    public void SetReadMode(uint index)
    {
      Calls.C_SetMORVAXReadMode(Handle, index);
    }

    public void SetStreamMode(StreamMode mode)
    {
      Calls.C_SetMORVAXStreamMode(Handle, (uint)mode);
    }

    /// <summary>Initialises the camera in the selected read and stream modes.</summary>
    public void Initialize()
    {
      Calls.C_InitMORVAX(Handle);
      regionWidth = regionHeight = null;
    }

    /// <summary>Debayering on or off; on (colour sensors only) gives 3 channels.</summary>
    public void SetDebayer(bool on)
    {
      Calls.C_SetMORVAXDebayerOnOff(Handle, on ? 1u : 0u);
      debayer = on;
    }

    public ChipInfo ChipInfo
    {
      get {
        var info = new ChipInfo();
        Calls.C_GetMORVAXChipInfo(Handle, out info.ChipWidthMm, out info.ChipHeightMm,
                                              out info.ImageWidth, out info.ImageHeight,
                                              out info.PixelWidthUm, out info.PixelHeightUm,
                                              out info.BitsPerPixel);
        chip = info;
        return info;
      }
    }

    /// <summary>Selects the binning factors; the region is then the whole
    /// binned chip.</summary>
    public void SetBinning(uint x, uint y)
    {
      Calls.C_SetMORVAXBinMode(Handle, x, y);
      binX = x;
      binY = y;
      regionWidth = regionHeight = null;
    }

    /// <summary>The region of interest in binned pixels.</summary>
    public void SetRegion(uint x, uint y, uint width, uint height)
    {
      Calls.C_SetMORVAXResolution(Handle, x, y, width, height);
      regionWidth = width;
      regionHeight = height;
    }

    /// <summary>The frame the settings made through this object ask for: the
    /// region set last, or the whole binned chip after binning or
    /// Initialize; 3 channels with debayering on; the bits set.</summary>
    public FrameGeometry RequestedFrame
    {
      get {
        ChipInfo info = chip ?? ChipInfo;
        return new FrameGeometry(regionWidth ?? info.ImageWidth / Math.Max(binX, 1),
                                 regionHeight ?? info.ImageHeight / Math.Max(binY, 1), bits,
                                 debayer ? 3u : 1u);
      }
    }

    /// <summary>Bytes a read's buffer gets: the larger of the SDK's frame
    /// length (C_GetMORVAXMemLength) and the requested frame, so that a
    /// camera reporting too little cannot write past the buffer; refused
    /// when the frame is empty or larger than the chip's largest frame or
    /// one read.</summary>
    public long FrameBufferLength
    {
      get { return BufferFor(RequestedFrame); }
    }

    long BufferFor(FrameGeometry request)
    {
      uint reported = Calls.C_GetMORVAXMemLength(Handle);
      ChipInfo info = chip ?? ChipInfo;
      long? buffer = FrameRule.BufferBytes(info.ImageWidth, info.ImageHeight, request, reported);
      if (buffer == null)
        throw new MorvaxException("C_GetMORVAXMemLength", string.Format(
            "no frame buffer for a frame of {0} with a frame length of {1} bytes: the frame is " +
            "empty, or larger than the chip's largest ({2} bytes) or one read", request, reported,
            FrameRule.LargestFrame(info.ImageWidth, info.ImageHeight)));
      return buffer.Value;
    }

    /// <summary>Bytes of one frame at the current settings, as the SDK
    /// reports it; reads size their buffer by FrameBufferLength.</summary>
    public uint FrameLength
    {
      get {
        uint length = Calls.C_GetMORVAXMemLength(Handle);
        if (length == 0)
          throw new MorvaxException("C_GetMORVAXMemLength", "no frame length (0 bytes)");
        return length;
      }
    }

    public void SetBits(uint bits)
    {
      Calls.C_SetMORVAXParam_Bits(Handle, bits);
      this.bits = bits;
    }

    public void SetExposure(double microseconds) { Calls.C_SetMORVAXParam_Exposure(Handle, microseconds); }
    public void SetGain(double gain) { Calls.C_SetMORVAXParam_Gain(Handle, gain); }
    public void SetOffset(double offset) { Calls.C_SetMORVAXParam_Offset(Handle, offset); }
    public void SetTraffic(double traffic) { Calls.C_SetMORVAXParam_Traffic(Handle, traffic); }
    public void SetWhiteBalanceRed(double gain) { Calls.C_SetMORVAXParam_WBR(Handle, gain); }
    public void SetWhiteBalanceGreen(double gain) { Calls.C_SetMORVAXParam_WBG(Handle, gain); }
    public void SetWhiteBalanceBlue(double gain) { Calls.C_SetMORVAXParam_WBB(Handle, gain); }
    public void SetBrightness(double value) { Calls.C_SetMORVAXParam_Brightness(Handle, value); }
    public void SetContrast(double value) { Calls.C_SetMORVAXParam_Contrast(Handle, value); }
    public void SetGamma(double value) { Calls.C_SetMORVAXParam_Gamma(Handle, value); }
    public void SetTargetTemperature(double celsius) { Calls.C_SetMORVAXParam_TargetTemperature(Handle, celsius); }
    public void SetCoolerPwm(double percent) { Calls.C_SetMORVAXParam_CoolerPWM(Handle, percent); }

    /// <summary>The sensor temperature in degrees Celsius, as the SDK reports
    /// it (the export has no status).</summary>
    public double Temperature
    {
      get { return Calls.C_GetMORVAXParam_CurTempture(Handle); }
    }

    /// <summary>Starts one exposure (single-frame stream mode).</summary>
    public void StartExposure()
    {
      Calls.C_ExpMORVAXSingleFrame(Handle);
    }

    /// <summary>Waits for the exposure and reads the frame into
    /// <paramref name="frame"/>, whose buffer is reused when large enough.</summary>
    public void ReadSingleFrame(Frame frame)
    {
      FrameGeometry request = RequestedFrame;
      frame.Reserve(BufferFor(request));
      FrameGeometry got;
      Calls.C_GetMORVAXSingleFrame(Handle, out got.Width, out got.Height,
                                                                 out got.BitsPerPixel,
                                                                 out got.Channels, frame.Buffer);
      frame.Accept("C_GetMORVAXSingleFrame", request, got);
    }

    public void CancelExposure()
    {
      Calls.C_CancelMORVAXExposingAndReadout(Handle);
    }

    /// <summary>Starts live capture (live stream mode).</summary>
    public void StartLive()
    {
      Calls.C_BeginMORVAXLive(Handle);
      live = true;
    }

    /// <summary>Reads the newest live frame into <paramref name="frame"/>: true
    /// if there was one; false, with the SDK's status, if not (yet).</summary>
    public bool TryReadLiveFrame(Frame frame, out uint status)
    {
      FrameGeometry request = RequestedFrame;
      frame.Reserve(BufferFor(request));
      return ReadLive(frame, request, out status);
    }

    /// <summary>Waits up to <paramref name="timeout"/> for the next live frame
    /// and reads it into <paramref name="frame"/>.  Reads that find no new
    /// frame (StatusNoNewFrame) are repeated, back to back for the first
    /// millisecond, then a millisecond apart; any other failing status
    /// throws MorvaxException, and the timeout MorvaxTimeoutException.  Live
    /// capture keeps running either way.</summary>
    public void ReadLiveFrame(Frame frame, TimeSpan timeout)
    {
      if (timeout < TimeSpan.Zero)
        throw new ArgumentOutOfRangeException(nameof(timeout), timeout, "a negative timeout");
      FrameGeometry request = RequestedFrame;
      frame.Reserve(BufferFor(request));
      Stopwatch waited = Stopwatch.StartNew();
      uint status;
      while (!ReadLive(frame, request, out status)) {
        if (status != StatusNoNewFrame)
          throw new MorvaxException("C_GetMORVAXLiveFrame", status);
        TimeSpan elapsed = waited.Elapsed;
        if (elapsed >= timeout)
          throw new MorvaxTimeoutException("C_GetMORVAXLiveFrame", status, timeout);
        if (elapsed.Ticks < TimeSpan.TicksPerMillisecond)
          Thread.Yield();
        else
          Thread.Sleep(1);
      }
    }

    bool ReadLive(Frame frame, FrameGeometry request, out uint status)
    {
      FrameGeometry got;
      // The raw status: a read without a new frame is no failure here.
      status = NativeMethods.C_GetMORVAXLiveFrame(Handle, out got.Width, out got.Height,
                                                  out got.BitsPerPixel, out got.Channels,
                                                  frame.Buffer);
      if (status != 0)
        return false;
      frame.Accept("C_GetMORVAXLiveFrame", request, got);
      return true;
    }

    public void StopLive()
    {
      Calls.C_StopMORVAXLive(Handle);
      live = false;
    }
  }
}
