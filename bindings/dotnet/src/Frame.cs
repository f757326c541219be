using System;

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

    /// <summary>Bytes of the last frame read, at the start of Buffer.</summary>
    public long Length
    {
      get { return (long)Width * Height * Channels * ((BitsPerPixel + 7) / 8); }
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

    internal void Reserve(uint bytes)
    {
      if (Buffer.Length < bytes)
        Buffer = new byte[bytes];
    }

    internal void SetGeometry(string export, uint width, uint height, uint bits, uint channels)
    {
      Width = width;
      Height = height;
      BitsPerPixel = bits;
      Channels = channels;
      if (Length > Buffer.Length) {
        Width = Height = BitsPerPixel = Channels = 0;
        throw new MorvaxException(export, string.Format(
            "a frame of {0} x {1} x {2} channels at {3} bits is larger than the buffer of {4} bytes " +
            "(C_GetMORVAXMemLength)", width, height, channels, bits, Buffer.Length));
      }
    }
  }
}
