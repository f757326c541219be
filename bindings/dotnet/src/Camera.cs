using System;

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
  /// method forwards to one export and throws MorvaxException on a failing
  /// status; the raw exports are in NativeMethods.</summary>
  public sealed class Camera : IDisposable
  {
    IntPtr handle;
    bool live;  // live capture started here and not stopped

    internal Camera(IntPtr handle)
    {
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

    public void Dispose()
    {
      if (handle == IntPtr.Zero)
        return;
      IntPtr closing = handle;
      handle = IntPtr.Zero;
      // Live capture left running (an exception out of a using block) is
      // stopped before the camera closes; the camera closes whatever the
      // stop's status, which is thrown after.
      uint stopped = live ? NativeMethods.C_StopMORVAXLive(closing) : 0;
      live = false;
      MorvaxException.Check("C_CloseMORVAX", NativeMethods.C_CloseMORVAX(closing));
      MorvaxException.Check("C_StopMORVAXLive", stopped);
    }

    public uint ReadModeCount
    {
      get {
        uint count;
        MorvaxException.Check("C_GetMORVAXReadModeNumber",
                              NativeMethods.C_GetMORVAXReadModeNumber(Handle, out count));
        return count;
      }
    }

    public string ReadModeName(uint index)
    {
      var name = new byte[NativeMethods.TextBufferSize];
      MorvaxException.Check("C_GetMORVAXReadModeName",
                            NativeMethods.C_GetMORVAXReadModeName(Handle, index, name));
      return Text.Decode(name);
    }

    public void SetReadMode(uint index)
    {
      MorvaxException.Check("C_SetMORVAXReadMode", NativeMethods.C_SetMORVAXReadMode(Handle, index));
    }

    public void SetStreamMode(StreamMode mode)
    {
      MorvaxException.Check("C_SetMORVAXStreamMode",
                            NativeMethods.C_SetMORVAXStreamMode(Handle, (uint)mode));
    }

    /// <summary>Initialises the camera in the selected read and stream modes.</summary>
    public void Initialize()
    {
      MorvaxException.Check("C_InitMORVAX", NativeMethods.C_InitMORVAX(Handle));
    }

    public void SetDebayer(bool on)
    {
      MorvaxException.Check("C_SetMORVAXDebayerOnOff",
                            NativeMethods.C_SetMORVAXDebayerOnOff(Handle, on ? 1u : 0u));
    }

    public ChipInfo ChipInfo
    {
      get {
        var info = new ChipInfo();
        MorvaxException.Check(
            "C_GetMORVAXChipInfo",
            NativeMethods.C_GetMORVAXChipInfo(Handle, out info.ChipWidthMm, out info.ChipHeightMm,
                                              out info.ImageWidth, out info.ImageHeight,
                                              out info.PixelWidthUm, out info.PixelHeightUm,
                                              out info.BitsPerPixel));
        return info;
      }
    }

    public void SetBinning(uint x, uint y)
    {
      MorvaxException.Check("C_SetMORVAXBinMode", NativeMethods.C_SetMORVAXBinMode(Handle, x, y));
    }

    /// <summary>The region of interest in binned pixels.</summary>
    public void SetRegion(uint x, uint y, uint width, uint height)
    {
      MorvaxException.Check("C_SetMORVAXResolution",
                            NativeMethods.C_SetMORVAXResolution(Handle, x, y, width, height));
    }

    /// <summary>Bytes of one frame at the current settings.</summary>
    public uint FrameLength
    {
      get {
        uint length = NativeMethods.C_GetMORVAXMemLength(Handle);
        if (length == 0)
          throw new MorvaxException("C_GetMORVAXMemLength", "no frame length (0 bytes)");
        return length;
      }
    }

    public void SetBits(uint bits) { Set("C_SetMORVAXParam_Bits", NativeMethods.C_SetMORVAXParam_Bits(Handle, bits)); }
    public void SetExposure(double microseconds) { Set("C_SetMORVAXParam_Exposure", NativeMethods.C_SetMORVAXParam_Exposure(Handle, microseconds)); }
    public void SetGain(double gain) { Set("C_SetMORVAXParam_Gain", NativeMethods.C_SetMORVAXParam_Gain(Handle, gain)); }
    public void SetOffset(double offset) { Set("C_SetMORVAXParam_Offset", NativeMethods.C_SetMORVAXParam_Offset(Handle, offset)); }
    public void SetTraffic(double traffic) { Set("C_SetMORVAXParam_Traffic", NativeMethods.C_SetMORVAXParam_Traffic(Handle, traffic)); }
    public void SetWhiteBalanceRed(double gain) { Set("C_SetMORVAXParam_WBR", NativeMethods.C_SetMORVAXParam_WBR(Handle, gain)); }
    public void SetWhiteBalanceGreen(double gain) { Set("C_SetMORVAXParam_WBG", NativeMethods.C_SetMORVAXParam_WBG(Handle, gain)); }
    public void SetWhiteBalanceBlue(double gain) { Set("C_SetMORVAXParam_WBB", NativeMethods.C_SetMORVAXParam_WBB(Handle, gain)); }
    public void SetBrightness(double value) { Set("C_SetMORVAXParam_Brightness", NativeMethods.C_SetMORVAXParam_Brightness(Handle, value)); }
    public void SetContrast(double value) { Set("C_SetMORVAXParam_Contrast", NativeMethods.C_SetMORVAXParam_Contrast(Handle, value)); }
    public void SetGamma(double value) { Set("C_SetMORVAXParam_Gamma", NativeMethods.C_SetMORVAXParam_Gamma(Handle, value)); }
    public void SetTargetTemperature(double celsius) { Set("C_SetMORVAXParam_TargetTemperature", NativeMethods.C_SetMORVAXParam_TargetTemperature(Handle, celsius)); }
    public void SetCoolerPwm(double percent) { Set("C_SetMORVAXParam_CoolerPWM", NativeMethods.C_SetMORVAXParam_CoolerPWM(Handle, percent)); }

    /// <summary>The sensor temperature in degrees Celsius, as the SDK reports
    /// it (the export has no status).</summary>
    public double Temperature
    {
      get { return NativeMethods.C_GetMORVAXParam_CurTempture(Handle); }
    }

    /// <summary>Starts one exposure (single-frame stream mode).</summary>
    public void StartExposure()
    {
      MorvaxException.Check("C_ExpMORVAXSingleFrame", NativeMethods.C_ExpMORVAXSingleFrame(Handle));
    }

    /// <summary>Waits for the exposure and reads the frame into
    /// <paramref name="frame"/>, whose buffer is reused when large enough.</summary>
    public void ReadSingleFrame(Frame frame)
    {
      frame.Reserve(FrameLength);
      uint width, height, bits, channels;
      MorvaxException.Check("C_GetMORVAXSingleFrame",
                            NativeMethods.C_GetMORVAXSingleFrame(Handle, out width, out height,
                                                                 out bits, out channels, frame.Buffer));
      frame.SetGeometry("C_GetMORVAXSingleFrame", width, height, bits, channels);
    }

    public void CancelExposure()
    {
      MorvaxException.Check("C_CancelMORVAXExposingAndReadout",
                            NativeMethods.C_CancelMORVAXExposingAndReadout(Handle));
    }

    /// <summary>Starts live capture (live stream mode).</summary>
    public void StartLive()
    {
      MorvaxException.Check("C_BeginMORVAXLive", NativeMethods.C_BeginMORVAXLive(Handle));
      live = true;
    }

    /// <summary>Reads the newest live frame into <paramref name="frame"/>: true
    /// if there was one; false, with the SDK's status, if not (yet).</summary>
    public bool TryReadLiveFrame(Frame frame, out uint status)
    {
      frame.Reserve(FrameLength);
      uint width, height, bits, channels;
      status = NativeMethods.C_GetMORVAXLiveFrame(Handle, out width, out height, out bits,
                                                  out channels, frame.Buffer);
      if (status != 0)
        return false;
      frame.SetGeometry("C_GetMORVAXLiveFrame", width, height, bits, channels);
      return true;
    }

    public void StopLive()
    {
      uint status = NativeMethods.C_StopMORVAXLive(Handle);
      if (status == 0)
        live = false;
      MorvaxException.Check("C_StopMORVAXLive", status);
    }

    static void Set(string export, uint status)
    {
      MorvaxException.Check(export, status);
    }
  }
}
