// The browser pages: /setup lists the cameras, /setup/v1/camera/N/setup
// shows one camera's identity, state and a preview of its last image.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "camera_device.h"

namespace morvax_alpaca {

std::string setup_index_html(const std::vector<std::unique_ptr<CameraDevice>> &cameras);
std::string camera_setup_html(CameraDevice &camera);
// The camera's last image stretched as PNG, or nothing when it has none
// (or this build has no PNG encoder).
std::optional<std::string> preview_png(CameraDevice &camera);

}  // namespace morvax_alpaca
