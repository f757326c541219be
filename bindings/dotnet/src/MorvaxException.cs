using System;

namespace Morvax.Wrapper
{
  /// <summary>An export failed: the export's name, and the SDK's status
  /// (null where the export has no status, such as an open that gave no
  /// handle).</summary>
  public class MorvaxException : Exception
  {
    public string Export { get; }
    public uint? Status { get; }

    public MorvaxException(string export, uint status)
        : base(string.Format("{0} failed with status {1} (0x{1:X8})", export, status))
    {
      Export = export;
      Status = status;
    }

    public MorvaxException(string export, string what) : base(export + ": " + what)
    {
      Export = export;
      Status = null;
    }

    protected internal MorvaxException(string export, uint status, string what)
        : base(string.Format("{0}: {1} (last status {2}, 0x{2:X8})", export, what, status))
    {
      Export = export;
      Status = status;
    }

    /// <summary>Throws unless the status is 0 (success).</summary>
    internal static void Check(string export, uint status)
    {
      if (status != 0)
        throw new MorvaxException(export, status);
    }
  }

  /// <summary>The camera went from the bus: a call failed (Status, null for
  /// a wait for its return that ran out) and a scan no longer lists its
  /// identifier.  Camera.Reconnect opens it again and sets it as
  /// before.</summary>
  public class MorvaxDisconnectedException : MorvaxException
  {
    public MorvaxDisconnectedException(string export, uint status, string what)
        : base(export, status, what)
    {
    }

    public MorvaxDisconnectedException(string export, string what) : base(export, what)
    {
    }
  }

  /// <summary>A wait ran out: no frame came in time.  Status is the last one
  /// the SDK returned.</summary>
  public class MorvaxTimeoutException : MorvaxException
  {
    public TimeSpan Timeout { get; }

    public MorvaxTimeoutException(string export, uint status, TimeSpan timeout)
        : base(export, status, string.Format("no new frame within {0} s", timeout.TotalSeconds))
    {
      Timeout = timeout;
    }
  }
}
