using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Runtime.InteropServices;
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
  /// NativeMethods.  A camera collected undisposed (with its Sdk: the Sdk
  /// keeps its open cameras) is stopped and closed as Dispose does, before
  /// the SDK is released.</summary>
  public sealed partial class Camera : IDisposable
  {
    /// <summary>The status of a live read that found no new frame.</summary>
    public const uint StatusNoNewFrame = 6;
    /// <summary>The bits per pixel a camera starts with.</summary>
    public static readonly uint StartingBits = (uint)Controls.Bits.Initial;
    // The controls cameras may put back to their starting values when the
    // read mode or the bit depth changes, with their setters, in the
    // camera's order.
    static readonly KeyValuePair<Control, Setter>[] SetAgainAfterModeChange = {
        new KeyValuePair<Control, Setter>(Controls.Gain, Calls.C_SetMORVAXParam_Gain),
        new KeyValuePair<Control, Setter>(Controls.Offset, Calls.C_SetMORVAXParam_Offset)};
    /// <summary>The controls cameras may put back to their starting values
    /// when the read mode or the bit depth changes; SetReadMode and SetBits
    /// set them again.</summary>
    public static readonly Control[] ResetByModeChange =
        Array.ConvertAll(SetAgainAfterModeChange, pair => pair.Key);

    CameraHandle handle;  // another after Reconnect
    readonly Sdk owner;
    internal readonly string Key;
    readonly byte[] id;  // as the SDK wrote it, terminated

    // Every setting made here that the camera took, for Reconnect, in the
    // order cameras need them: modes, bits, binning, region, then the
    // controls (gain, offset, exposure, traffic first).
    uint? readModeMade;
    StreamMode? streamModeMade;
    bool initializedMade, bitsMade, binningMade, debayerMade;
    uint regionX, regionY;
    readonly List<Setter> controlsMade = new List<Setter>();
    readonly Dictionary<Setter, double> controlValues = new Dictionary<Setter, double>();
    readonly Dictionary<Setter, Control> controlOf = new Dictionary<Setter, Control>();
    static readonly Setter[] CameraOrder = {
        Calls.C_SetMORVAXParam_Gain, Calls.C_SetMORVAXParam_Offset,
        Calls.C_SetMORVAXParam_Exposure, Calls.C_SetMORVAXParam_Traffic};

    // What the settings made here ask a frame to be; the chip as first read.
    uint binX = 1, binY = 1;
    uint? regionWidth, regionHeight;  // null: the whole binned chip
    uint bits = StartingBits;
    bool debayer;
    ChipInfo? chip;
    // What the camera holds, by control key (see Held); under its own lock.
    readonly Dictionary<string, double?> held = StartingValues();
    readonly Dictionary<string, double> lastSet = new Dictionary<string, double>();  // as accepted
    IReadOnlyDictionary<string, double?> exposedHeld;  // Held when the last exposure began
    // The exposure the camera last accepted, and when each frame's light fell.
    double exposureUs = Controls.Exposure.Initial;
    readonly FrameTimer timer = new FrameTimer();

    internal Camera(Sdk owner, string key, byte[] id, CameraHandle handle)
    {
      this.owner = owner;
      Key = key;
      this.id = id;
      this.handle = handle;
    }

    /// <summary>The camera's identifier.</summary>
    public string Id
    {
      get { return Text.Decode(id); }
    }

    static Dictionary<string, double?> StartingValues()
    {
      var values = new Dictionary<string, double?>();
      foreach (Control control in Controls.All)
        if (!control.ReadOnly)
          values[control.Key] = control.Initial;
      return values;
    }

    /// <summary>What the camera holds of each control it is set by (keyed
    /// by Control.Key) as far as is known: the value it last accepted
    /// through this object, its starting value until one is (a setter that
    /// throws leaves the value held).  A read-mode or bit-depth change sets
    /// gain and offset again (cameras may put them back then): null for one
    /// whose setting again threw, until it is set, unless it was at its
    /// starting value.</summary>
    public IReadOnlyDictionary<string, double?> Held
    {
      get {
        lock (held)
          return new Dictionary<string, double?>(held);
      }
    }

    void Took(Control control, double value)
    {
      lock (held) {
        held[control.Key] = value;
        lastSet[control.Key] = value;
      }
    }

    // After a read-mode or bit-depth change the camera took: gain and offset
    // set again to what was last set here (cameras may have put them back);
    // the first refusal thrown once both were tried.
    void ModeChanged(string change)
    {
      lock (held) {
        foreach (Control control in ResetByModeChange)
          if (held[control.Key] != control.Initial)
            held[control.Key] = null;
      }
      MorvaxException failure = null;
      foreach (KeyValuePair<Control, Setter> pair in SetAgainAfterModeChange) {
        Control control = pair.Key;
        double value;
        lock (held) {
          // Never set, or at its starting value: a reset leaves it.
          if (!lastSet.TryGetValue(control.Key, out value) || value == control.Initial)
            continue;
        }
        try {
          Set(control, pair.Value, value);
        } catch (MorvaxException e) {
          if (failure != null)
            continue;
          double? now;
          lock (held)
            now = held[control.Key];
          string what = string.Format(
              "{0} {1} not set again after the {2} change; the camera holds {3}", control.Key,
              value, change, now.HasValue ? control.Key + " " + now.Value
                                          : string.Format("{0} {1} or its starting value {2}, " +
                                                          "not known which", control.Key, value,
                                                          control.Initial));
          failure = e.Status.HasValue ? new MorvaxException(e.Export, e.Status.Value, what)
                                      : new MorvaxException(e.Export, what);
        }
      }
      if (failure != null)
        throw failure;
    }

    /// <summary>Labels a frame just read: what the camera held for it, and
    /// the sensor's temperature now.</summary>
    void Label(Frame frame, IReadOnlyDictionary<string, double?> values)
    {
      double temperature;
      using (HandleLease h = Use())
        temperature = Calls.C_GetMORVAXParam_CurTempture(h.Handle);
      frame.Label(values, temperature);
    }

    /// <summary>Whether a scan lists this camera's identifier.</summary>
    bool Listed()
    {
      string wanted = Text.Decode(id);
      uint count = NativeMethods.C_ScanMORVAX();
      for (uint i = 0; i < count; ++i) {
        var found = new byte[NativeMethods.TextBufferSize];
        if (NativeMethods.C_GetMORVAXId(i, found) == 0 && Text.Decode(found) == wanted)
          return true;
      }
      return false;
    }

    /// <summary>One call with the handle held; a failure of a camera gone
    /// from the bus throws MorvaxDisconnectedException.</summary>
    void Guarded(Action<IntPtr> call)
    {
      try {
        using (HandleLease h = Use())
          call(h.Handle);
      } catch (MorvaxException e) when (e.Status.HasValue && !Listed()) {
        throw Gone(e.Export, e.Status.Value);
      }
    }

    MorvaxDisconnectedException Gone(string export, uint status)
    {
      return new MorvaxDisconnectedException(
          export, status, "camera " + Id + " is gone from the bus: Reconnect() opens it again");
    }

    /// <summary>Releases the handle of a camera that went, waits up to
    /// <paramref name="timeout"/> for a scan to list its identifier again
    /// (zero: one scan), opens it and sets again every setting made here,
    /// in the camera's order (read mode, stream mode, Initialize,
    /// debayering, bits, binning, region, gain, offset, exposure, traffic,
    /// cooler, ...).  Returns what it did, in words;
    /// MorvaxDisconnectedException when the camera does not come back in
    /// time.</summary>
    public string Reconnect(TimeSpan timeout)
    {
      if (handle.IsClosed)
        throw new ObjectDisposedException(nameof(Camera));
      // Released whatever its close says: the camera it named went.
      handle.Dispose();
      Stopwatch waited = Stopwatch.StartNew();
      for (;;) {
        if (Listed()) {
          CameraHandle again = owner.Reopen(id);
          if (!again.IsInvalid) {
            handle = again;
            break;
          }
        }
        if (waited.Elapsed >= timeout) {
          owner.Forget(this);
          throw new MorvaxDisconnectedException(
              "Camera.Reconnect", string.Format("camera {0} did not come back within {1} s", Id,
                                                timeout.TotalSeconds));
        }
        Thread.Sleep(TimeSpan.FromTicks(Math.Min(TimeSpan.FromMilliseconds(100).Ticks,
                                                 (timeout - waited.Elapsed).Ticks + 1)));
      }
      var said = new List<string>();
      chip = null;
      if (readModeMade.HasValue) {
        SetReadMode(readModeMade.Value);
        said.Add("read mode " + readModeMade.Value);
      }
      if (streamModeMade.HasValue) {
        SetStreamMode(streamModeMade.Value);
        said.Add("stream mode " + streamModeMade.Value);
      }
      uint? width = regionWidth, height = regionHeight;
      if (initializedMade) {
        Initialize();
        said.Add("Initialize");
      }
      if (debayerMade) {
        SetDebayer(debayer);
        said.Add("debayer " + (debayer ? "on" : "off"));
      }
      if (bitsMade) {
        SetBits(bits);
        said.Add(bits + " bits");
      }
      if (binningMade) {
        SetBinning(binX, binY);
        said.Add("binning " + binX + "x" + binY);
      }
      if (width.HasValue && height.HasValue) {
        SetRegion(regionX, regionY, width.Value, height.Value);
        said.Add(string.Format("region {0},{1} {2}x{3}", regionX, regionY, width, height));
      }
      var order = new List<Setter>(controlsMade);
      order.Sort((a, b) => Rank(a).CompareTo(Rank(b)) != 0 ? Rank(a).CompareTo(Rank(b))
                                                            : controlsMade.IndexOf(a)
                                                                  .CompareTo(controlsMade.IndexOf(b)));
      foreach (Setter setter in order) {
        Set(controlOf[setter], setter, controlValues[setter]);
        said.Add(setter.Method.Name.Replace("C_SetMORVAXParam_", "") + " " +
                 controlValues[setter]);
      }
      return string.Format("camera {0} is back after {1:0.0} s; set again: {2}", Id,
                           waited.Elapsed.TotalSeconds, string.Join(", ", said));
    }

    static int Rank(Setter setter)
    {
      int r = Array.IndexOf(CameraOrder, setter);
      return r < 0 ? CameraOrder.Length : r;
    }

    /// <summary>The SDK's handle, valid until Dispose.</summary>
    public IntPtr Handle
    {
      get {
        if (handle.IsClosed)
          throw new ObjectDisposedException(nameof(Camera));
        return handle.DangerousGetHandle();
      }
    }

    /// <summary>The handle held for one call: neither Dispose on another
    /// thread nor collection closes it before the call returns.</summary>
    HandleLease Use()
    {
      if (handle.IsClosed)
        throw new ObjectDisposedException(nameof(Camera));
      return new HandleLease(handle);
    }

    /// <summary>Stops live capture if it runs, and closes the camera; a
    /// failing status throws after both were tried (unless a call on
    /// another thread still holds the camera: it is closed when that call
    /// returns).</summary>
    public void Dispose()
    {
      if (handle.IsClosed)
        return;
      handle.Dispose();
      owner.Forget(this);
      if (handle.StopStatus.HasValue && handle.StopStatus.Value != 0)
        throw new MorvaxException("C_StopMORVAXLive", handle.StopStatus.Value);
      if (handle.CloseStatus.HasValue)
        MorvaxException.Check("C_CloseMORVAX", handle.CloseStatus.Value);
    }

    public uint ReadModeCount
    {
      get {
        uint count;
        using (HandleLease h = Use())
          Calls.C_GetMORVAXReadModeNumber(h.Handle, out count);
        return count;
      }
    }

    public string ReadModeName(uint index)
    {
      var name = new byte[NativeMethods.TextBufferSize];
      using (HandleLease h = Use())
        Calls.C_GetMORVAXReadModeName(h.Handle, index, name);
      return Text.Decode(name);
    }

    public void SetReadMode(uint index)
    {
      Guarded(h => Calls.C_SetMORVAXReadMode(h, index));
      readModeMade = index;
      ModeChanged("read-mode");
    }

    public void SetStreamMode(StreamMode mode)
    {
      Guarded(h => Calls.C_SetMORVAXStreamMode(h, (uint)mode));
      streamModeMade = mode;
    }

    /// <summary>Initialises the camera in the selected read and stream modes.</summary>
    public void Initialize()
    {
      Guarded(h => Calls.C_InitMORVAX(h));
      regionWidth = regionHeight = null;
      initializedMade = true;
    }

    /// <summary>Debayering on or off; on (colour sensors only) gives 3 channels.</summary>
    public void SetDebayer(bool on)
    {
      Guarded(h => Calls.C_SetMORVAXDebayerOnOff(h, on ? 1u : 0u));
      debayer = on;
      debayerMade = true;
    }

    public ChipInfo ChipInfo
    {
      get {
        var info = new ChipInfo();
        using (HandleLease h = Use())
          Calls.C_GetMORVAXChipInfo(h.Handle, out info.ChipWidthMm, out info.ChipHeightMm,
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
      Guarded(h => Calls.C_SetMORVAXBinMode(h, x, y));
      binX = x;
      binY = y;
      regionWidth = regionHeight = null;
      binningMade = true;
    }

    /// <summary>The region of interest in binned pixels.</summary>
    public void SetRegion(uint x, uint y, uint width, uint height)
    {
      Guarded(h => Calls.C_SetMORVAXResolution(h, x, y, width, height));
      regionX = x;
      regionY = y;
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
      uint reported;
      using (HandleLease h = Use())
        reported = Calls.C_GetMORVAXMemLength(h.Handle);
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
        uint length;
        using (HandleLease h = Use())
          length = Calls.C_GetMORVAXMemLength(h.Handle);
        if (length == 0)
          throw new MorvaxException("C_GetMORVAXMemLength", "no frame length (0 bytes)");
        return length;
      }
    }

    public void SetBits(uint bits)
    {
      Guarded(h => Calls.C_SetMORVAXParam_Bits(h, bits));
      this.bits = bits;
      bitsMade = true;
      Took(Controls.Bits, bits);
      ModeChanged("bit-depth");
    }

    // Each other settable control's Set<Name>(value) is generated from the
    // contract's list (NativeMethods.g.cs) and calls this.
    delegate void Setter(IntPtr handle, double value);

    void Set(Control control, Setter setter, double value)
    {
      Guarded(h => setter(h, value));
      Made(control, setter, value);
    }

    // Exposure and traffic: cameras restart the stream on a new one, so
    // while live the next frame is timed from this call.
    public void SetExposure(double microseconds)
    {
      SetPace(Controls.Exposure, Calls.C_SetMORVAXParam_Exposure, microseconds, microseconds);
      exposureUs = microseconds;
    }
    public void SetTraffic(double traffic)
    {
      SetPace(Controls.Traffic, Calls.C_SetMORVAXParam_Traffic, traffic, exposureUs);
    }

    void SetPace(Control control, Setter setter, double value, double exposureAfter)
    {
      long entry = 0, exit = 0;
      Guarded(h => {
        entry = FrameTime.HostClock();
        setter(h, value);
        exit = FrameTime.HostClockExit();
      });
      if (handle.Live)
        timer.LiveStarted(entry, exit, exposureAfter);
      Made(control, setter, value);
    }

    // A control the camera took: what it holds, and what a reconnect sets again.
    void Made(Control control, Setter setter, double value)
    {
      if (!controlValues.ContainsKey(setter))
        controlsMade.Add(setter);
      controlValues[setter] = value;
      controlOf[setter] = control;
      Took(control, value);
    }

    /// <summary>The sensor temperature in degrees Celsius, as the SDK reports
    /// it (the export has no status).</summary>
    public double Temperature
    {
      get {
        using (HandleLease h = Use())
          return Calls.C_GetMORVAXParam_CurTempture(h.Handle);
      }
    }

    /// <summary>Starts one exposure (single-frame stream mode).</summary>
    public void StartExposure()
    {
      long entry = FrameTime.HostClock();
      Guarded(h => Calls.C_ExpMORVAXSingleFrame(h));
      timer.Exposed(entry, FrameTime.HostClockExit(), exposureUs);
      // The camera keeps for the frame what it held as the exposure began.
      exposedHeld = Held;
    }

    /// <summary>What a single-frame read may take beyond its exposure and its
    /// readout (reckoned at 10 MB/s) before it is cancelled.</summary>
    public TimeSpan ReadMargin { get; set; } = TimeSpan.FromSeconds(10);
    const double ReadBoundLinkBytesPerSecond = 10e6;

    /// <summary>Waits for the exposure and reads the frame into
    /// <paramref name="frame"/>, whose buffer is reused when large enough.
    /// A read not back after the exposure, its readout and ReadMargin is
    /// cancelled and throws MorvaxTimeoutException: nothing waits for
    /// ever.</summary>
    public void ReadSingleFrame(Frame frame)
    {
      FrameGeometry request = RequestedFrame;
      long length = BufferFor(request);
      frame.Reserve(length);
      double exposure;
      if (!controlValues.TryGetValue(Calls.C_SetMORVAXParam_Exposure, out exposure))
        exposure = Controls.Exposure.Initial;
      TimeSpan bound = TimeSpan.FromSeconds(exposure / 1e6 + length / ReadBoundLinkBytesPerSecond) +
                       ReadMargin;
      FrameGeometry got = new FrameGeometry();
      int fired = 0;
      try {
        Guarded(h => {
          using (new Timer(_ => {
                   Interlocked.Exchange(ref fired, 1);
                   NativeMethods.C_CancelMORVAXExposingAndReadout(h);
                 }, null, bound, Timeout.InfiniteTimeSpan)) {
            FrameGeometry g;
            Calls.C_GetMORVAXSingleFrame(h, out g.Width, out g.Height, out g.BitsPerPixel,
                                         out g.Channels, frame.Buffer);
            got = g;
          }
        });
      } catch (MorvaxException e) when (Volatile.Read(ref fired) == 1 && e.Status.HasValue &&
                                        !(e is MorvaxDisconnectedException)) {
        throw new MorvaxTimeoutException("C_GetMORVAXSingleFrame", e.Status.Value, bound);
      }
      frame.Accept("C_GetMORVAXSingleFrame", request, got);
      Label(frame, exposedHeld ?? Held);
      frame.Time = timer.SingleFrame();
    }

    public void CancelExposure()
    {
      using (HandleLease h = Use())
        Calls.C_CancelMORVAXExposingAndReadout(h.Handle);
    }

    /// <summary>Starts live capture (live stream mode).</summary>
    public void StartLive()
    {
      using (HandleLease h = Use()) {
        long entry = FrameTime.HostClock();
        Calls.C_BeginMORVAXLive(h.Handle);
        timer.LiveStarted(entry, FrameTime.HostClockExit(), exposureUs);
        handle.Live = true;
      }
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
          throw Listed() ? new MorvaxException("C_GetMORVAXLiveFrame", status)
                         : Gone("C_GetMORVAXLiveFrame", status);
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
      long entry, exit;
      using (HandleLease h = Use()) {
        entry = FrameTime.HostClock();
        status = NativeMethods.C_GetMORVAXLiveFrame(h.Handle, out got.Width, out got.Height,
                                                    out got.BitsPerPixel, out got.Channels,
                                                    frame.Buffer);
        exit = FrameTime.HostClockExit();
      }
      if (status == StatusNoNewFrame)
        timer.LiveNoFrame(entry);
      if (status != 0)
        return false;
      FrameTime time = timer.LiveFrame(entry, exit);
      frame.Accept("C_GetMORVAXLiveFrame", request, got);
      Label(frame, Held);
      frame.Time = time;
      return true;
    }

    public void StopLive()
    {
      using (HandleLease h = Use()) {
        Calls.C_StopMORVAXLive(h.Handle);
        handle.Live = false;
      }
    }
  }

  /// <summary>A camera's handle: C_StopMORVAXLive if live capture runs,
  /// then C_CloseMORVAX, on Dispose or collection, once no call holds it;
  /// it holds the SDK's resources until then.</summary>
  sealed class CameraHandle : SafeHandle
  {
    readonly SdkResources sdk;
    internal volatile bool Live;
    /// <summary>The statuses of the stop (if it ran) and the close.</summary>
    internal uint? StopStatus, CloseStatus;

    CameraHandle(SdkResources sdk) : base(IntPtr.Zero, true)
    {
      this.sdk = sdk;
    }

    /// <summary>C_OpenMORVAX: a handle holding the SDK's resources, or an
    /// invalid one holding nothing.</summary>
    internal static CameraHandle Open(SdkResources sdk, byte[] id)
    {
      var camera = new CameraHandle(sdk);
      bool held = false;
      IntPtr opened = IntPtr.Zero;
      try {
        sdk.DangerousAddRef(ref held);
        opened = Calls.C_OpenMORVAX(id);
      } finally {
        if (opened != IntPtr.Zero)
          camera.SetHandle(opened);
        else if (held)
          sdk.DangerousRelease();
      }
      return camera;
    }

    public override bool IsInvalid
    {
      get { return handle == IntPtr.Zero; }
    }

    protected override bool ReleaseHandle()
    {
      if (Live) {
        Live = false;
        StopStatus = NativeMethods.C_StopMORVAXLive(handle);
      }
      CloseStatus = NativeMethods.C_CloseMORVAX(handle);
      sdk.DangerousRelease();
      return true;
    }
  }

  /// <summary>A camera handle held for the length of one call.</summary>
  struct HandleLease : IDisposable
  {
    readonly SafeHandle held;
    internal readonly IntPtr Handle;

    internal HandleLease(SafeHandle handle)
    {
      bool added = false;
      handle.DangerousAddRef(ref added);
      held = handle;
      Handle = handle.DangerousGetHandle();
    }

    public void Dispose()
    {
      held.DangerousRelease();
    }
  }
}
