// The imaging library (imaging/) is this tool's vocabulary: its frame,
// FITS, preview and file names are used here unqualified.
#pragma once

#include "morvax/imaging/file_output.h"
#include "morvax/imaging/fits.h"
#include "morvax/imaging/frame.h"
#include "morvax/imaging/preview.h"

namespace morvax_capture {
using namespace morvax::imaging;
}  // namespace morvax_capture
