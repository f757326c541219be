"""The simulated camera's frame timing, from the formula the camera itself
uses (sim/timing_model.h), through the `morvax_sim_timing` tool.

    from sim_timing import camera_timing
    t = camera_timing(traffic=0)          # the whole chip at the defaults
    t["live_fps"], t["live_interval_us"], t["readout_us"], t["frame_bytes"]

Keyword arguments are the tool's options (sensor, bin, width, height,
debayer, bits, exposure_us, read_mode, traffic); unset ones are the
camera's own at opening.
"""
import json
import os
import subprocess

_HERE = os.path.dirname(os.path.abspath(__file__))


def timing_tool():
    """The tool's path: MORVAX_SIM_TIMING, else the default build tree's."""
    return os.environ.get("MORVAX_SIM_TIMING") or os.path.join(
        _HERE, "..", "build", "bin", "morvax_sim_timing")


def camera_timing(**options):
    args = [timing_tool()]
    for key, value in options.items():
        flag = "--" + key.replace("_", "-")
        if value is True:
            args.append(flag)
        elif value is not False and value is not None:
            args += [flag, str(value)]
    return json.loads(subprocess.run(args, check=True, capture_output=True, text=True).stdout)
