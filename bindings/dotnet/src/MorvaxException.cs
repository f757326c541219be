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

    /// <summary>Throws unless the status is 0 (success).</summary>
    internal static void Check(string export, uint status)
    {
      if (status != 0)
        throw new MorvaxException(export, status);
    }
  }
}
