/*
 * Builds the browser pages as strings: an index of the cameras, a page for one camera, and a PNG
 * preview of its last image. The camera page is filled from one summary of the device and, in
 * builds with the preview, carries a script that works the camera through the HTTP API. That
 * script exposes, waits for the image, loads preview.png, which preview_png() encodes on request,
 * and then fetches the page again to renew its table. Nothing is kept here between calls.
 */
#include "setup_page.h"

#include "image_stream.h"

#include <cstdio>

#include <morvax_wrapper_version.h>

#if defined(MORVAX_ALPACA_PREVIEW)
#  include "morvax/imaging/mosaic.h"
#  include "morvax/imaging/preview.h"
#endif

namespace morvax_alpaca {

namespace {

// Works in one pass over the input, so the ampersands it inserts are not escaped again: a<b&c
// gives a&lt;b&amp;c. Text must pass through once only, or the page would show the entities
// themselves. Both kinds of quote are covered, so the result also fits inside an attribute.
std::string escape(const std::string &s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Everything inline: the page works with no network beyond this server.
constexpr const char *kStyle = R"(<style>
body { font-family: sans-serif; margin: 2em; background: #f4f4f4; color: #222; }
table { border-collapse: collapse; }
td, th { padding: 0.2em 1em 0.2em 0; text-align: left; }
img { max-width: 100%; background: #000; display: block; margin-top: 1em; }
button { font-size: 1em; }
</style>)";

}  // namespace

// Uses just the number and identifier of each camera and asks for no summary. With no cameras, the
// list stays empty below the notice.
std::string setup_index_html(const std::vector<std::unique_ptr<CameraDevice>> &cameras) {
  std::string html =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>morvax_alpaca"
      "</title>";
  html += kStyle;
  html += "</head><body><h1>morvax_alpaca " MORVAX_WRAPPER_VERSION_STRING "</h1>\n";
  if (cameras.empty()) html += "<p>No camera was found when the server started.</p>\n";
  html += "<ul>\n";
  for (const auto &c : cameras)
    html += "<li><a href=\"/setup/v1/camera/" + std::to_string(c->number()) + "/setup\">Camera " +
            std::to_string(c->number()) + ": " + escape(c->id()) + "</a></li>\n";
  html += "</ul></body></html>\n";
  return html;
}

std::string camera_setup_html(CameraDevice &camera) {
  // Taken once, so the table and the script's start condition describe the same moment.
  const CameraSummary s = camera.summary();
  const std::string n = std::to_string(camera.number());
  std::string html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" +
                     escape(camera.name()) + "</title>" + kStyle + "</head><body>\n";
  html += "<h1>" + escape(camera.name()) + "</h1>\n<table id=\"summary\">\n";
  // Escapes the value but not the label or the id, so those two must be plain literals, and
  // callers pass values unescaped. The optional id marks a cell so that it can be found in the
  // page.
  auto row = [&](const std::string &k, const std::string &v, const char *id = nullptr) {
    html += "<tr><th>" + k + "</th><td" + (id ? std::string(" id=\"") + id + "\"" : "") + ">" +
            escape(v) + "</td></tr>\n";
  };
  row("Device number", n);
  row("Identifier", camera.id());
  row("Unique ID", camera.unique_id());
  row("Connected", s.connected ? "yes" : "no", "connected");
  // Sensor size and temperature are shown for a connected camera alone; otherwise the two rows are
  // left out.
  if (s.connected) {
    row("Sensor", std::to_string(s.width) + " x " + std::to_string(s.height) + ", " + s.sensor);
    // The text stays unknown when the camera gives no temperature. snprintf is bounded by the
    // array's size, so a long number would be cut, not overrun it.
    char t[32] = "unknown";
    if (s.temperature) std::snprintf(t, sizeof t, "%.1f C", *s.temperature);
    row("Temperature", t, "temperature");
  }
  // An error, when there is one, follows the state's name after a colon.
  row("State", s.state_name + (s.error.empty() ? "" : ": " + s.error), "state");
  html += "</table>\n";
#if defined(MORVAX_ALPACA_PREVIEW)
  // The button connects the camera if need be, starts a 0.1 s exposure and polls about every 100
  // ms until an image is ready or the state is 0 or 5 without one. PUT parameters go in the body,
  // because the server doesn't read a PUT's query. The relative preview.png resolves beside this
  // page, under the same camera number, and the time in its query keeps the browser from showing a
  // cached picture.
  html += R"(<p><button id="take">Take a preview (0.1 s)</button> <span id="preview-status">)";
  // Matches the script's last line, which loads the preview at once when an image was ready as the
  // page was built.
  html += s.image_ready ? "loading the last image" : "no image yet";
  // No <img> until there is an image: the preview is put in place once it
  // has loaded.
  html += R"(</span></p>
<div id="preview-area"></div>
<script>
const base = '/api/v1/camera/)" +
          n + R"(/';
let transaction = 1;
function status(text) { document.getElementById('preview-status').textContent = text; }
function query() { return 'ClientID=1&ClientTransactionID=' + (transaction++); }
async function get(member) {
  return (await fetch(base + member + '?' + query())).json();
}
async function put(member, body) {
  return (await fetch(base + member, {method: 'PUT',
    headers: {'Content-Type': 'application/x-www-form-urlencoded'},
    body: body + '&' + query()})).json();
}
function showPreview() {
  const img = new Image();
  img.id = 'preview';
  img.alt = 'preview';
  img.onload = () => {
    document.getElementById('preview-area').replaceChildren(img);
    status('preview ' + img.naturalWidth + ' x ' + img.naturalHeight);
    document.body.dataset.previewWidth = img.naturalWidth;
  };
  img.onerror = () => status('the preview could not be loaded');
  img.src = 'preview.png?n=' + Date.now();
}
// The table again as the server shows it now: the state the action left.
async function refreshSummary() {
  try {
    const page = new DOMParser().parseFromString(
        await (await fetch(location.pathname)).text(), 'text/html');
    const table = page.getElementById('summary');
    if (table) document.getElementById('summary').replaceWith(table);
    document.body.dataset.summary = 'refreshed';
  } catch (e) {
    document.body.dataset.summary = 'not refreshed: ' + e;
  }
}
async function takePreview() {
  try {
    await exposePreview();
  } catch (e) {
    status('the preview failed: ' + e);
  }
  await refreshSummary();
}
async function exposePreview() {
  status('exposing');
  if (!(await get('connected')).Value) {
    const r = await put('connected', 'Connected=true');
    if (r.ErrorNumber) return status(r.ErrorMessage);
  }
  const r = await put('startexposure', 'Duration=0.1&Light=true');
  if (r.ErrorNumber) return status(r.ErrorMessage);
  for (;;) {
    // The state first: once it is idle, ImageReady read after it is final.
    const state = await get('camerastate');
    const ready = await get('imageready');
    if (ready.ErrorNumber) return status(ready.ErrorMessage);
    if (ready.Value) break;
    if (state.Value === 5 || state.Value === 0) {
      const image = await get('imagearray');
      return status(image.ErrorMessage || 'the exposure ended without an image');
    }
    await new Promise(done => setTimeout(done, 100));
  }
  showPreview();
}
document.getElementById('take').onclick = takePreview;
if (location.search.includes('preview=1')) takePreview();
else if ()" +
          std::string(s.image_ready ? "true" : "false") + R"() showPreview();
</script>
)";
#else
  html += "<p>This build has no preview.</p>\n";
#endif
  html += "<p><a href=\"/setup\">All cameras</a></p></body></html>\n";
  return html;
}

// Gives nullopt when there is no image, when encoding fails and in builds without the preview; the
// server answers each of these with a 404.
std::optional<std::string> preview_png(CameraDevice &camera) {
#if defined(MORVAX_ALPACA_PREVIEW)
  const std::shared_ptr<const Image> image = camera.last_image();
  if (!image) return std::nullopt;
  // The camera's rows again from the image's columns (a buffer for the
  // page's request alone).
  const std::size_t bps = image->bits <= 8 ? 1 : 2;
  // Transposing moves samples without adding any, so the output is as large as the input.
  std::vector<std::uint8_t> rows(image->samples.size());
  // Height comes before width here, the reverse of the view below, because the input runs down the
  // columns. With width 3 and height 2, the sample at x = 2, y = 1 moves from index 2 * 2 + 1 = 5
  // to 1 * 3 + 2 = 5, and the one at x = 1, y = 0 from 2 to 1.
  transpose(image->samples.data(), image->height, image->width, bps, rows.data());
  // Built on a pointer into rows, which therefore has to stay unchanged until the PNG is encoded.
  const morvax::imaging::FrameView view{rows.data(), image->width, image->height, image->bits, 1};
  // The mosaic the frame's data start with, by the rule of the saved
  // frames' BAYERPAT: the chip's, shifted to the region's origin in binned
  // pixels.
  const std::string mosaic = morvax::imaging::frame_mosaic(
      {image->mosaic, 1, image->bin_x, image->bin_y, image->x, image->y});
  std::vector<std::uint8_t> bytes;
  // encode_png() returns an empty result on success and fills bytes, so anything else means there
  // is no picture to give.
  if (!morvax::imaging::encode_png(view, morvax::imaging::Stretch::automatic, mosaic, bytes)
           .empty())
    return std::nullopt;
  // A string serves as the byte container because the server sends it as an ordinary text body;
  // zero bytes are kept, as the range gives the length.
  return std::string(bytes.begin(), bytes.end());
#else
  (void)camera;
  return std::nullopt;
#endif
}

}  // namespace morvax_alpaca
