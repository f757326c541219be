/*
 * Words the faults of sizing a frame buffer and of checking a frame that was read, as fixed texts
 * that need no allocation and no freeing.
 */
#include "morvax/client/frame_buffer.h"

namespace morvax::client {

const char *describe(BufferFault fault) {
  switch (fault) {
    case BufferFault::none:
      return "none";
    case BufferFault::empty_frame:
      return "the frame is empty";
    case BufferFault::beyond_one_read:
      return "the frame exceeds the 4294967295 bytes one read can deliver";
    case BufferFault::beyond_the_chip:
      return "C_GetMORVAXMemLength or the frame exceeds the largest frame of the chip";
    case BufferFault::allocation_failed:
      return "the frame buffer cannot be allocated";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so a compiler can
  // point out a missing enumerator.
  return "unknown";
}

const char *describe(FrameFault fault) {
  switch (fault) {
    case FrameFault::none:
      return "none";
    case FrameFault::other_geometry:
      return "the frame's geometry is not the one asked for";
    case FrameFault::beyond_buffer:
      return "the frame does not fit its buffer";
  }
  return "unknown";
}

}  // namespace morvax::client
