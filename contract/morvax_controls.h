/*
 * morvax_controls.h -- the camera's controls, as the simulated camera has
 * them: the one list the simulator's model, the client layer's limit
 * checks, the bindings (through morvax_exports.json) and the documented
 * tables are derived from or checked against.
 *
 *   MORVAX_CONTROL(key, id, name, min, max, initial, unit, steps, access, sensors)
 *     key      a C identifier for the control (gain, cooler_pwm)
 *     id       its control identifier macro of sdk/morvax.h
 *     name     its name in messages ("cooler PWM")
 *     min, max its range, both ends included
 *     initial  its value when a camera is opened
 *     unit     "" when it has none
 *     steps    whole (values are whole numbers) or any
 *     access   read_write, or read_only (a getter, no setter)
 *     sensors  any, or colour (a monochrome sensor refuses it)
 *
 * The exports that set or read a control are the export table's parameter
 * rows with its identifier (morvax_export_table.h): the list does not name
 * them again.  morvax_exports.json carries the list as "controls", each
 * with the names of its exports joined in.
 */
#ifndef MORVAX_CONTROLS_H
#define MORVAX_CONTROLS_H

/* clang-format off */
#define MORVAX_CONTROL_TABLE(MORVAX_CONTROL) \
    MORVAX_CONTROL(brightness, MORVAX_CONTROL_BRIGHTNESS, "brightness", -100, 100, 0, "", whole, read_write, any) \
    MORVAX_CONTROL(contrast, MORVAX_CONTROL_CONTRAST, "contrast", -100, 100, 0, "", whole, read_write, any) \
    MORVAX_CONTROL(wb_red, MORVAX_CONTROL_WBR, "white balance red", 0, 255, 128, "", whole, read_write, colour) \
    MORVAX_CONTROL(wb_blue, MORVAX_CONTROL_WBB, "white balance blue", 0, 255, 128, "", whole, read_write, colour) \
    MORVAX_CONTROL(wb_green, MORVAX_CONTROL_WBG, "white balance green", 0, 255, 128, "", whole, read_write, colour) \
    MORVAX_CONTROL(gamma, MORVAX_CONTROL_GAMMA, "gamma", 0.1, 4.0, 1.0, "", any, read_write, any) \
    MORVAX_CONTROL(gain, MORVAX_CONTROL_GAIN, "gain", 0, 600, 0, "", whole, read_write, any) \
    MORVAX_CONTROL(offset, MORVAX_CONTROL_OFFSET, "offset", 0, 255, 10, "", whole, read_write, any) \
    MORVAX_CONTROL(exposure, MORVAX_CONTROL_EXPOSURE, "exposure", 32, 3600000000.0, 10000, "us", whole, read_write, any) \
    MORVAX_CONTROL(bits, MORVAX_CONTROL_BITS, "bits", 8, 16, 16, "bits", whole, read_write, any) \
    MORVAX_CONTROL(traffic, MORVAX_CONTROL_TRAFFIC, "traffic", 0, 100, 30, "", whole, read_write, any) \
    MORVAX_CONTROL(current_temperature, MORVAX_CONTROL_CURTEMP, "current temperature", -100, 100, 25, "degrees Celsius", any, read_only, any) \
    MORVAX_CONTROL(cooler_pwm, MORVAX_CONTROL_COOLER_PWM, "cooler PWM", 0, 100, 0, "percent", any, read_write, any) \
    MORVAX_CONTROL(target_temperature, MORVAX_CONTROL_TARGET_TEMPERATURE, "target temperature", -50, 50, 0, "degrees Celsius", any, read_write, any)
/* clang-format on */

#endif /* MORVAX_CONTROLS_H */
