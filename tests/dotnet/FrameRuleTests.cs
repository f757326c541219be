// The binding's frame-buffer sizing and its check of a read's geometry,
// against every case of the rule all clients follow (the data file given
// as the second argument).
using System;
using System.Collections.Generic;

namespace Morvax.Wrapper.Tests
{
  static class FrameRuleTests
  {
    static FrameGeometry Geometry(object value)
    {
      uint[] g = Json.Numbers(value);
      return new FrameGeometry(g[0], g[1], g[2], g[3]);
    }

    static IEnumerable<KeyValuePair<string, Action>> Checks(Dictionary<string, object> rule)
    {
      foreach (object item in Json.Array(rule["sizing"])) {
        Dictionary<string, object> c = Json.Object(item);
        yield return new KeyValuePair<string, Action>("sizing " + c["name"], () => {
          uint[] chip = Json.Numbers(c["chip"]);
          long? expected = c["buffer"] == null ? (long?)null : (long)(double)c["buffer"];
          long? buffer = FrameRule.BufferBytes(chip[0], chip[1], Geometry(c["frame"]),
                                               checked((uint)(double)c["mem_length"]));
          Harness.Equal(buffer, expected, "buffer bytes");
        });
      }
      foreach (object item in Json.Array(rule["geometry"])) {
        Dictionary<string, object> c = Json.Object(item);
        yield return new KeyValuePair<string, Action>("geometry " + c["name"], () => {
          bool accepted = FrameRule.Accepts(Geometry(c["request"]), (long)(double)c["buffer"],
                                            Geometry(c["reported"]));
          Harness.Equal(accepted, (bool)c["accepted"], "accepted");
        });
      }
    }

    static int Main(string[] arguments)
    {
      var rule = Json.Object(Json.Read(arguments[1]));
      var checks = new List<KeyValuePair<string, Action>>(Checks(rule));
      // A data file that lost its cases must not pass as an empty run.
      checks.Add(new KeyValuePair<string, Action>("the rule has cases", () => {
        Harness.Expect(Json.Array(rule["sizing"]).Count > 0, "sizing cases");
        Harness.Expect(Json.Array(rule["geometry"]).Count > 0, "geometry cases");
      }));
      return Harness.Run(checks);
    }
  }
}
