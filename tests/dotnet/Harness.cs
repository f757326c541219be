using System;
using System.Collections.Generic;

namespace Morvax.Wrapper.Tests
{
  /// <summary>Named checks, each run once; a failed expectation is printed
  /// with its check's name and counted, and the exit status says whether
  /// any failed.</summary>
  static class Harness
  {
    static string current = "";
    static int faults;

    public static void Fail(string what)
    {
      ++faults;
      Console.WriteLine("FAULT " + current + ": " + what);
    }

    public static void Expect(bool condition, string what)
    {
      if (!condition)
        Fail(what);
    }

    public static void Equal<T>(T actual, T expected, string what)
    {
      if (!EqualityComparer<T>.Default.Equals(actual, expected))
        Fail(string.Format("{0} is {1}, expected {2}", what, actual, expected));
    }

    public static int Run(IEnumerable<KeyValuePair<string, Action>> checks)
    {
      foreach (var check in checks) {
        current = check.Key;
        int before = faults;
        try {
          check.Value();
        } catch (Exception error) {
          Fail("threw " + error);
        }
        Console.WriteLine((faults == before ? "ok " : "failed ") + check.Key);
      }
      return faults == 0 ? 0 : 1;
    }
  }
}
