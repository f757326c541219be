"""A camera's frame buffers: sized by one rule before every read (the larger
of C_GetMORVAXMemLength and the frame the settings ask for, within what
the chip can give), lent from the pool or given by the caller, and each
read's geometry checked against the request before any view is made."""

import time
from typing import Optional

from ._checks import u32
from ._errors import FrameGeometryError, MorvaxError
from ._frames import (MAX_FRAME_BYTES, Frame, byte_view, flat_view, frame_buffer_rule,
                      frame_bytes, geometry_accepted, new_buffer, pixels)


class FrameBuffers:
    """The Camera's frame buffers and the frames made of them."""

    def frame_size(self) -> int:
        """Bytes of one frame at the current settings as the SDK reports it
        (C_GetMORVAXMemLength; 0 when it reports none). See
        frame_buffer_size()."""
        with self._lock:  # called before every read: the plain call
            return self.lib.C_GetMORVAXMemLength(self._require_handle("C_GetMORVAXMemLength"))

    def settings_frame_size(self) -> int:
        """Bytes of the frame the settings ask for: the region set last, or
        the whole chip (C_GetMORVAXChipInfo, read once) binned when binning
        or initialise() came after it, x 3 channels with debayering on, x 2
        bytes unless 8 bits were set."""
        with self._lock:
            return frame_bytes(*self._request())

    def frame_buffer_size(self) -> int:
        """Bytes a frame buffer needs: the larger of frame_size() and
        settings_frame_size(), so that neither an SDK that under-reports nor
        a setting it has not told about can overflow the buffer. MorvaxError
        when the settings give no frame, or when the buffer would be larger
        than the largest frame the chip can give (3 channels of 2 bytes) or
        than one read can deliver: what the SDK reports never makes a larger
        allocation than the camera can fill."""
        with self._lock:
            return self._buffer_size(self._request())

    def _buffer_size(self, request) -> int:
        """frame_buffer_size() for the frame `request` the settings give."""
        with self._lock:
            chip = self._chip if self._chip is not None else self.chip_info()
            mem_length = self.frame_size()
        size = frame_buffer_rule((chip.image_width, chip.image_height), request, mem_length)
        if size is not None:
            return size
        wanted = frame_bytes(*request)
        largest = chip.image_width * chip.image_height * 3 * 2
        if wanted == 0:
            raise MorvaxError("C_GetMORVAXChipInfo", None,
                              "the settings give a frame of %d x %d pixels on a chip of %d x %d: "
                              "no frame buffer can be sized for it"
                              % (request[0], request[1], chip.image_width, chip.image_height))
        if max(wanted, mem_length) > MAX_FRAME_BYTES:
            raise MorvaxError("C_GetMORVAXMemLength", None,
                              "a frame of %d bytes at these settings exceeds what a read can "
                              "deliver (%d bytes)" % (max(wanted, mem_length), MAX_FRAME_BYTES))
        raise MorvaxError("C_GetMORVAXMemLength", None,
                          "the SDK reported a frame of %d bytes where the settings give %d and "
                          "the chip at most %d: refused" % (mem_length, wanted, largest))

    def new_frame_buffer(self, size: Optional[int] = None):
        """A buffer for one frame at the current settings (at least
        frame_buffer_size() bytes): a uint8 numpy array, or a bytearray
        without numpy."""
        with self._lock:
            needed = self.frame_buffer_size()
            if size is not None:
                self._refuse_small("size", u32("size", size), needed)
                needed = size
            return new_buffer(needed)

    @staticmethod
    def _refuse_small(what, length, needed):
        if length < needed:
            raise ValueError("%s of %d bytes is smaller than one frame at the current settings "
                             "(%d bytes: the larger of C_GetMORVAXMemLength and the frame the "
                             "settings give)" % (what, length, needed))

    def _target(self, out, size, pooled):
        """(pointer, flat view, lease, request) of the buffer a frame is
        read into, refused here, before anything reaches the camera, when
        too small."""
        with self._lock:
            request = self._request()
            needed = self._buffer_size(request)
        if size is not None:
            size = u32("size", size)
            self._refuse_small("size", size, needed)
            needed = size
        if out is not None:
            pointer, length, flat = byte_view(out)
            self._refuse_small("frame buffer", length, needed)
            return pointer, flat, None, request
        if pooled:
            lease, memory = self._pool.take(needed, "Camera.live_frame")
            return memory, flat_view(memory), lease, request
        pointer, _, flat = byte_view(new_buffer(needed))
        return pointer, flat, None, request

    def _frame(self, operation, flat, geometry, lease, request, exposure_us, light=None):
        """The Frame of a read whose geometry is the one asked for, else
        FrameGeometryError (and the pool buffer back)."""
        reported = tuple(g.value for g in geometry)
        if not geometry_accepted(request, len(flat), reported):
            if lease is not None:
                lease.release()
            raise FrameGeometryError(
                operation, "the read reported %d x %d, %d bits, %d channel(s) where %d x %d, "
                "%d bits, %d channel(s) were asked for, in a buffer of %d bytes"
                % (reported + tuple(request) + (len(flat),)))
        self._frames_read += 1
        single = operation == "C_GetMORVAXSingleFrame"
        held = self._exposed_held if single else self.held
        if single:
            light = self._timer.single_frame()
        return Frame(pixels(flat, *reported), *reported, lease, number=self._frames_read,
                     exposure_us=exposure_us, read_time=time.time(), held=held, time=light)

    @property
    def frame_buffers(self) -> int:
        """The most frame buffers the pool holds (frames kept at once)."""
        return self._pool.capacity

    @property
    def frame_buffers_held(self) -> int:
        """Pool buffers now held by frames."""
        return self._pool.held()
