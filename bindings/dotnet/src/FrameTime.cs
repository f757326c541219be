using System;

namespace Morvax.Wrapper
{
  /// <summary>When a frame's light fell: its exposure's start and end
  /// (microseconds since 1970, UTC), how far either may be from the truth,
  /// and the clock they came from.</summary>
  public struct FrameTime
  {
    /// <summary>The host's system clock around the SDK calls (the SDK reads
    /// no clock of its own).</summary>
    public const string HostBracket = "host clock bracketing the SDK calls";

    public long StartMicroseconds { get; internal set; }
    public long EndMicroseconds { get; internal set; }
    /// <summary>Either end is within this of the truth; negative when not known.</summary>
    public long UncertaintyMicroseconds { get; internal set; }
    public string Source { get; internal set; }
    public bool Known { get { return UncertaintyMicroseconds >= 0 && Source != null; } }

    static readonly long UnixEpochTicks = new DateTime(1970, 1, 1, 0, 0, 0, DateTimeKind.Utc).Ticks;

    public DateTime StartUtc { get { return FromMicroseconds(StartMicroseconds); } }
    public DateTime EndUtc { get { return FromMicroseconds(EndMicroseconds); } }

    static DateTime FromMicroseconds(long us)
    {
      return new DateTime(UnixEpochTicks + us * 10, DateTimeKind.Utc);
    }

    /// <summary>The system clock, whole microseconds, truncated: a call's entry.</summary>
    internal static long HostClock()
    {
      return (DateTime.UtcNow.Ticks - UnixEpochTicks) / 10;
    }

    /// <summary>The same rounded up: a call's exit, so that the call lies within.</summary>
    internal static long HostClockExit()
    {
      return (DateTime.UtcNow.Ticks - UnixEpochTicks + 9) / 10;
    }
  }

  /// <summary>The client layer's rule (clients/.../frame_time.h): a single
  /// frame is exposed during C_ExpMORVAXSingleFrame for the exposure set; a
  /// live frame is ready between the read before it (that found no new
  /// frame, or delivered the one before) and the read that delivered it
  /// (and, the newest, at most an interval before that read began), and
  /// its exposure ended one latency before, which the run's first frame
  /// measures (exposed from C_BeginMORVAXLive, when its delivery bracket is
  /// shorter than an exposure). A change of exposure or traffic while live
  /// counts as a new start. Camera uses it; a program making the raw calls
  /// itself may too, with the host clock's microseconds around each call.</summary>
  public sealed class FrameTimer
  {
    bool singleKnown, liveKnown, firstPending, latencyKnown, intervalKnown, lastReadyKnown;
    long exposedEntry, exposedExit, exposure, liveExposure;
    long begunEntry, begunExit, notReadyAt, latencyMin, latencyMax, lastEndMin;
    long intervalMax, lastReadyMin;

    static FrameTime Between(long earliestEnd, long latestEnd, long exposure)
    {
      if (latestEnd < earliestEnd)
        latestEnd = earliestEnd;
      long end = earliestEnd + (latestEnd - earliestEnd) / 2;
      return new FrameTime {
        StartMicroseconds = end - exposure, EndMicroseconds = end,
        UncertaintyMicroseconds = Math.Max(end - earliestEnd, latestEnd - end),
        Source = FrameTime.HostBracket
      };
    }

    static long Whole(double us)
    {
      return double.IsNaN(us) || us <= 0 ? 0 : (long)Math.Round(us);
    }

    public void Exposed(long entry, long exit, double exposureUs)
    {
      exposedEntry = entry;
      exposedExit = exit;
      exposure = Whole(exposureUs);
      singleKnown = true;
    }

    public FrameTime SingleFrame()
    {
      if (!singleKnown)
        return new FrameTime { UncertaintyMicroseconds = -1 };
      return Between(exposedEntry + exposure, exposedExit + exposure, exposure);
    }

    public void LiveStarted(long entry, long exit, double exposureUs)
    {
      begunEntry = entry;
      begunExit = exit;
      liveExposure = Whole(exposureUs);
      liveKnown = firstPending = true;
      latencyKnown = intervalKnown = lastReadyKnown = false;
      notReadyAt = entry;
      lastEndMin = entry;
    }

    public void LiveNoFrame(long entry)
    {
      if (liveKnown)
        notReadyAt = Math.Max(notReadyAt, entry);
    }

    public FrameTime LiveFrame(long entry, long exit)
    {
      if (!liveKnown)
        return new FrameTime { UncertaintyMicroseconds = -1 };
      long readyMin = notReadyAt, readyMax = exit;
      // The newest frame: ready at most an interval before this read began.
      if (intervalKnown)
        readyMin = Math.Max(readyMin, entry - intervalMax);
      notReadyAt = Math.Max(notReadyAt, entry);
      // Two deliveries are a whole number of intervals apart, one at least.
      if (lastReadyKnown) {
        long apart = readyMax - lastReadyMin;
        intervalMax = intervalKnown ? Math.Min(intervalMax, apart) : apart;
        intervalKnown = true;
      }
      lastReadyMin = readyMin;
      lastReadyKnown = true;
      long e = liveExposure;
      if (firstPending) {
        firstPending = false;
        if (readyMax - readyMin < e) {
          latencyMin = Math.Max(0, readyMin - begunExit - e);
          latencyMax = Math.Max(latencyMin, readyMax - begunEntry - e);
          latencyKnown = true;
          lastEndMin = begunEntry + e;
          return Between(begunEntry + e, begunExit + e, e);
        }
      }
      long earliest = lastEndMin + e, latest = readyMax;
      if (latencyKnown) {
        earliest = Math.Max(earliest, readyMin - latencyMax);
        latest = Math.Min(latest, readyMax - latencyMin);
      }
      lastEndMin = earliest;
      return Between(earliest, latest, e);
    }
  }
}
