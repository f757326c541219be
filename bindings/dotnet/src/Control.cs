namespace Morvax.Wrapper
{
  /// <summary>One of the camera's controls (Controls lists them): its
  /// identifier, range and starting value as the simulated camera has
  /// them, and the exports that set or read it.  A real camera may differ.</summary>
  public sealed class Control
  {
    public string Key { get; }
    public uint Id { get; }
    public string Name { get; }
    public double Min { get; }
    public double Max { get; }
    public double Initial { get; }
    public string Unit { get; }
    public bool WholeSteps { get; }
    public bool ReadOnly { get; }
    public bool ColourOnly { get; }
    public string[] Exports { get; }

    internal Control(string key, uint id, string name, double min, double max, double initial,
                     string unit, bool wholeSteps, bool readOnly, bool colourOnly, string[] exports)
    {
      Key = key;
      Id = id;
      Name = name;
      Min = min;
      Max = max;
      Initial = initial;
      Unit = unit;
      WholeSteps = wholeSteps;
      ReadOnly = readOnly;
      ColourOnly = colourOnly;
      Exports = exports;
    }

    public override string ToString()
    {
      return string.Format("{0} ({1} to {2}, starting at {3}{4})", Name, Min, Max, Initial,
                           Unit == "" ? "" : " " + Unit);
    }
  }
}
