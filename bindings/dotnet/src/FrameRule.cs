using System;

namespace Morvax.Wrapper
{
  /// <summary>A frame's geometry: as the settings ask for it, or as a read
  /// reports it.</summary>
  public struct FrameGeometry : IEquatable<FrameGeometry>
  {
    public uint Width, Height, BitsPerPixel, Channels;

    public FrameGeometry(uint width, uint height, uint bitsPerPixel, uint channels)
    {
      Width = width;
      Height = height;
      BitsPerPixel = bitsPerPixel;
      Channels = channels;
    }

    /// <summary>Bytes of such a frame: one byte a sample at 8 bits, else two.</summary>
    public long Bytes
    {
      get { return (long)Width * Height * Channels * (BitsPerPixel == 8 ? 1 : 2); }
    }

    public bool Equals(FrameGeometry other)
    {
      return Width == other.Width && Height == other.Height &&
             BitsPerPixel == other.BitsPerPixel && Channels == other.Channels;
    }

    public override bool Equals(object other)
    {
      return other is FrameGeometry && Equals((FrameGeometry)other);
    }

    public override int GetHashCode()
    {
      return (int)(Width * 31 + Height) ^ (int)(BitsPerPixel << 24 | Channels << 16);
    }

    public override string ToString()
    {
      return string.Format("{0} x {1} x {2} channels at {3} bits", Width, Height, Channels,
                           BitsPerPixel);
    }
  }

  /// <summary>How large a frame buffer is, and which frames a read may
  /// deliver into it.  The SDK's own figure (C_GetMORVAXMemLength) is not
  /// trusted alone: a camera that under-reports must not get a read past
  /// the buffer, and one that over-reports must not decide an allocation
  /// beyond what the chip can give.</summary>
  public static class FrameRule
  {
    /// <summary>The most bytes one read can deliver.</summary>
    public const long MaxReadBytes = uint.MaxValue;

    /// <summary>Bytes of the largest frame the chip can give: every pixel,
    /// three channels, two bytes a sample.</summary>
    public static long LargestFrame(uint imageWidth, uint imageHeight)
    {
      return (long)imageWidth * imageHeight * 3 * 2;
    }

    /// <summary>The buffer for a read of <paramref name="request"/>: the
    /// larger of <paramref name="memLength"/> and the requested frame; null
    /// when the frame is empty or the buffer would exceed the chip's largest
    /// frame or one read.</summary>
    public static long? BufferBytes(uint imageWidth, uint imageHeight, FrameGeometry request,
                                    uint memLength)
    {
      long frame = request.Bytes;
      if (frame == 0)
        return null;
      long buffer = Math.Max(frame, memLength);
      if (buffer > LargestFrame(imageWidth, imageHeight) || buffer > MaxReadBytes)
        return null;
      return buffer;
    }

    /// <summary>Whether a read that reported <paramref name="reported"/> into a
    /// buffer of <paramref name="bufferBytes"/> delivered the requested frame.</summary>
    public static bool Accepts(FrameGeometry request, long bufferBytes, FrameGeometry reported)
    {
      return reported.Equals(request) && reported.Bytes <= bufferBytes;
    }
  }
}
