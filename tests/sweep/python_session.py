"""A short session through the Python binding, for the failure sweep:
`single` takes one frame, `live` five live frames, `reconnect` one frame
with a camera that may drop off the bus (opened again once, waiting at most
2 s, and the frame taken again). Exits 0 only when the
session succeeded; any failure the binding raises ends it with a traceback
and exit 1, after the `with` blocks have closed and released the camera."""

import sys

import morvax_wrapper as mw


def main(kind):
    with mw.Sdk() as sdk, sdk.open(0) as camera:
        if kind == "reconnect":
            camera.configure(exposure_us=1000, gain=50, offset=50)
            camera.set_target_temperature(-5)
            try:
                frame = camera.single_frame(timeout=2)
            except mw.MorvaxDisconnectedError as gone:
                print(gone, file=sys.stderr)
                print(camera.reconnect(timeout=2), file=sys.stderr)
                frame = camera.single_frame(timeout=2)
            with frame:
                sizes = [(frame.width, frame.height)]
        elif kind == "single":
            camera.configure(exposure_us=1000, gain=50, offset=50)
            with camera.single_frame(timeout=2) as frame:
                sizes = [(frame.width, frame.height)]
        else:
            camera.configure(stream_mode=mw.StreamMode.LIVE, exposure_us=1000, gain=50, offset=50)
            sizes = []
            for frame in camera.live_frames(5, timeout=1):
                with frame:
                    sizes.append((frame.width, frame.height))
        print(kind, sizes)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
