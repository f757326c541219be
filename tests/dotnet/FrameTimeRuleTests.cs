// The binding's frame-time rule against every case all clients follow (the
// data file given as the second argument): the same stamps, each within its
// uncertainty of the truth.
using System;
using System.Collections.Generic;

namespace Morvax.Wrapper.Tests
{
  static class FrameTimeRuleTests
  {
    static long At(List<object> e, int i) { return (long)(double)e[i]; }

    static void Check(Dictionary<string, object> c)
    {
      var timer = new FrameTimer();
      foreach (object item in Json.Array(c["events"])) {
        List<object> e = Json.Array(item);
        string op = (string)e[0];
        FrameTime stamped;
        object expectedValue;
        if (op == "exposed") {
          timer.Exposed(At(e, 1), At(e, 2), (double)e[3]);
          continue;
        } else if (op == "live_started") {
          timer.LiveStarted(At(e, 1), At(e, 2), (double)e[3]);
          continue;
        } else if (op == "no_frame") {
          timer.LiveNoFrame(At(e, 1));
          continue;
        } else if (op == "single") {
          stamped = timer.SingleFrame();
          expectedValue = e[1];
        } else if (op == "frame") {
          stamped = timer.LiveFrame(At(e, 1), At(e, 2));
          expectedValue = e[3];
        } else {
          Harness.Fail("unknown event " + op);
          return;
        }
        if (expectedValue == null) {
          Harness.Expect(!stamped.Known, "nothing known");
          continue;
        }
        Dictionary<string, object> expected = Json.Object(expectedValue);
        Harness.Equal(stamped.StartMicroseconds, (long)(double)expected["start"], "start");
        Harness.Equal(stamped.EndMicroseconds, (long)(double)expected["end"], "end");
        Harness.Equal(stamped.UncertaintyMicroseconds, (long)(double)expected["uncertainty"],
                      "uncertainty");
        List<object> truth = Json.Array(expected["truth"]);
        Harness.Expect(Math.Abs(stamped.StartMicroseconds - At(truth, 0)) <=
                       stamped.UncertaintyMicroseconds, "the true start within");
        Harness.Expect(Math.Abs(stamped.EndMicroseconds - At(truth, 1)) <=
                       stamped.UncertaintyMicroseconds, "the true end within");
        Harness.Equal(stamped.Source, FrameTime.HostBracket, "source");
      }
    }

    static int Main(string[] arguments)
    {
      var cases = Json.Array(Json.Object(Json.Read(arguments[1]))["cases"]);
      var checks = new List<KeyValuePair<string, Action>>();
      foreach (object item in cases) {
        Dictionary<string, object> c = Json.Object(item);
        checks.Add(new KeyValuePair<string, Action>((string)c["name"], () => Check(c)));
      }
      checks.Add(new KeyValuePair<string, Action>("the rule has cases",
                                                  () => Harness.Expect(cases.Count > 0, "cases")));
      return Harness.Run(checks);
    }
  }
}
