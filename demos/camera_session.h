// The bring-up and shutdown that both programs share, on the client layer's
// sequence (morvax/client/bring_up.h): start the SDK, open and configure
// camera 0, and later close it and release the SDK. Every call is followed
// by its report line.
#pragma once

#include "morvax/client/bring_up.h"
#include "morvax/client/camera_session.h"

namespace morvax_demo {

using morvax::client::CameraSession;
using morvax::client::StreamMode;

// Runs the bring-up sequence. False when the run must end at once: no
// camera was found, or the open gave no handle. Nothing is released then.
bool bring_up_camera(CameraSession &session, StreamMode stream_mode);

// Closes the camera and releases the SDK.
void shut_down_camera(CameraSession &session);

}  // namespace morvax_demo
