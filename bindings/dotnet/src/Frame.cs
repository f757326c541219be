using System;
using System.Collections.Generic;

namespace Morvax.Wrapper
{
  /// <summary>One frame: a buffer the camera reads into, kept and reused
  /// from frame to frame (grown only when a frame needs more), and the
  /// geometry of the last frame read.</summary>
  public sealed class Frame
  {
    public byte[] Buffer { get; private set; } = new byte[0];
    public uint Width { get; private set; }
    public uint Height { get; private set; }
    public uint BitsPerPixel { get; private set; }
    public uint Channels { get; private set; }
    /// <summary>What the camera held for the last frame read, as far as is
    /// known (Camera.Held: a single frame's at its exposure's start, a live
    /// frame's at the read); null when no frame was read.</summary>
    public IReadOnlyDictionary<string, double?> Held { get; private set; }
    /// <summary>The sensor's temperature in degrees Celsius, read as the
    /// last frame was (NaN when none was, or the SDK gave none).</summary>
    public double Temperature { get; private set; } = double.NaN;
    /// <summary>When the last frame's light fell (see FrameTime).</summary>
    public FrameTime Time { get; internal set; }

    /// <summary>Bytes of the last frame read, at the start of Buffer.</summary>
    public long Length
    {
      get { return Geometry.Bytes; }
    }

    public FrameGeometry Geometry
    {
      get { return new FrameGeometry(Width, Height, BitsPerPixel, Channels); }
    }

    /// <summary>The pixel at column x, row y, channel c of a 16-bit frame
    /// (little-endian, channels interleaved).</summary>
    public ushort Pixel16(uint x, uint y, uint c = 0)
    {
      if (BitsPerPixel != 16 || x >= Width || y >= Height || c >= Channels)
        throw new ArgumentOutOfRangeException(nameof(x), "no such 16-bit pixel in this frame");
      long at = (((long)y * Width + x) * Channels + c) * 2;
      return (ushort)(Buffer[at] | Buffer[at + 1] << 8);
    }

    internal void Reserve(long bytes)
    {
      if (Buffer.Length < bytes)
        Buffer = new byte[bytes];
    }

    internal void Label(IReadOnlyDictionary<string, double?> held, double temperature)
    {
      Held = held;
      Temperature = temperature;
    }

    /// <summary>Keeps the geometry of a read into Buffer if it is the frame
    /// asked for and fits; else forgets the last frame and throws.</summary>
    internal void Accept(string export, FrameGeometry request, FrameGeometry reported)
    {
      if (FrameRule.Accepts(request, Buffer.Length, reported)) {
        Width = reported.Width;
        Height = reported.Height;
        BitsPerPixel = reported.BitsPerPixel;
        Channels = reported.Channels;
        return;
      }
      Width = Height = BitsPerPixel = Channels = 0;
      Held = null;
      Temperature = double.NaN;
      Time = new FrameTime { UncertaintyMicroseconds = -1 };
      throw new MorvaxException(export, string.Format(
          "the read reported a frame of {0} where the settings ask for {1} (buffer of {2} bytes)",
          reported, request, Buffer.Length));
    }
  }
}
