// Every export, called through the C# declarations into the built wrapper,
// must reach its SDK operation (the recording double) once with every
// argument unchanged, and hand the SDK's result back unchanged.  The cases
// come from the export table's description (ExportTable.g.cs); the
// arguments from each declaration's parameter types, in three value sets:
// ordinary, extreme (top bits set, a handle beyond 32 bits with its low 32
// bits zero, -0.0, a subnormal, infinity, a NaN with payload) and zero
// (null arrays, a null handle).
using System;
using System.Collections.Generic;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;

namespace Morvax.Wrapper.Tests
{
  sealed class Export
  {
    public readonly string Name, Kind, SdkOp, ResultKind;
    public readonly uint? Control;
    public readonly string[] Directions;

    public Export(string name, string kind, string sdkOp, string resultKind, int? control,
                  string[] directions)
    {
      Name = name;
      Kind = kind;
      SdkOp = sdkOp;
      ResultKind = resultKind;
      Control = (uint?)control;
      Directions = directions;
    }
  }

  /// <summary>The recording SDK's journal (tests/recording_sdk/recording_sdk_c.h).</summary>
  static class Recorder
  {
    const string Library = "morvax";
    public const uint U32 = 0, Pointer = 1, F64 = 2;

    [DllImport(Library, EntryPoint = "recording_sdk_reset")]
    public static extern void Reset();
    [DllImport(Library, EntryPoint = "recording_sdk_set_result_bits")]
    public static extern void SetResultBits(ulong bits);
    [DllImport(Library, EntryPoint = "recording_sdk_call_count")]
    public static extern uint CallCount();
    [DllImport(Library, EntryPoint = "recording_sdk_call")]
    static extern uint Call(uint index, [Out] byte[] name, uint size);
    [DllImport(Library, EntryPoint = "recording_sdk_call_arg")]
    static extern uint CallArg(uint index, uint position, out uint kind, out ulong bits);

    public static string Op(uint index, out uint argCount)
    {
      var name = new byte[64];
      argCount = Call(index, name, (uint)name.Length);
      return argCount == uint.MaxValue ? null : Text.Decode(name);
    }

    public static bool Arg(uint index, uint position, out uint kind, out ulong bits)
    {
      return CallArg(index, position, out kind, out bits) == 0;
    }
  }

  static class Text
  {
    public static string Decode(byte[] buffer)
    {
      int length = Array.IndexOf(buffer, (byte)0);
      return System.Text.Encoding.ASCII.GetString(buffer, 0, length < 0 ? buffer.Length : length);
    }
  }

  enum ValueSet { Ordinary, Extreme, Zero }

  /// <summary>An argument as the recorder must see it: its kind and bits,
  /// or (an out parameter's address, chosen by the marshaller) any non-null
  /// pointer.</summary>
  struct Expected
  {
    public uint Kind;
    public ulong Bits;
    public bool AnyNonNull;
  }

  static class ForwardingTests
  {
    static readonly ulong[] ExtremeDoubles = {
      0x8000000000000000UL,  // -0.0
      0x0000000000000001UL,  // smallest subnormal
      0x7ff0000000000000UL,  // +infinity
      0x7ff4000000000abcUL,  // signalling NaN with a payload
    };
    static readonly uint[] ExtremeIntegers = { 0xffffffffu, 0x80000000u, 0x7fffffffu, 0xfffffffeu };

    static ulong SampleResult(Type type, ValueSet set)
    {
      if (set == ValueSet.Zero)
        return 0;
      if (type == typeof(IntPtr))
        return set == ValueSet.Ordinary ? 0x00007f1234567890UL : 0x123456789abc0000UL;
      if (type == typeof(double))
        return set == ValueSet.Ordinary ? (ulong)BitConverter.DoubleToInt64Bits(-12.5)
                                        : 0x7ff8000000000123UL;
      return set == ValueSet.Ordinary ? 7UL : 0x80000000UL;
    }

    static ulong BitsOf(object value)
    {
      if (value is IntPtr)
        return (ulong)((IntPtr)value).ToInt64();
      if (value is double)
        return (ulong)BitConverter.DoubleToInt64Bits((double)value);
      return (uint)value;
    }

    /// <summary>Arguments for <paramref name="parameters"/> sampled from their
    /// types, and what the SDK must receive (null: a type no case covers).</summary>
    static object[] Arguments(Export export, ParameterInfo[] parameters, ValueSet set,
                              List<Expected> expected, List<GCHandle> pins)
    {
      var arguments = new object[parameters.Length];
      for (int i = 0; i < parameters.Length; ++i) {
          Type type = parameters[i].ParameterType;
          if (type.IsByRef) {
            // out uint / out double: the marshaller's address.
            expected.Add(new Expected { Kind = Recorder.Pointer, AnyNonNull = true });
          } else if (type == typeof(byte[])) {
            // A caller's array is passed pinned, in place: its own address.
            if (set == ValueSet.Zero) {
              expected.Add(new Expected { Kind = Recorder.Pointer, Bits = 0 });
            } else {
              var array = new byte[export.Directions[i] == "frame" ? 64 : NativeMethods.TextBufferSize];
              GCHandle pin = GCHandle.Alloc(array, GCHandleType.Pinned);
              pins.Add(pin);
              arguments[i] = array;
              expected.Add(new Expected { Kind = Recorder.Pointer,
                                          Bits = (ulong)pin.AddrOfPinnedObject().ToInt64() });
            }
          } else if (type == typeof(IntPtr)) {
            // The handle, or the frame overload's address (never dereferenced).
            ulong bits = set == ValueSet.Zero       ? 0
                         : set == ValueSet.Ordinary ? 0x7f0000001000UL + (ulong)i * 0x100
                         : i == 0                   ? 0x123456789abc0000UL
                                                    : 0xfffffffffffff000UL - (ulong)i * 0x10;
            arguments[i] = new IntPtr((long)bits);
            expected.Add(new Expected { Kind = Recorder.Pointer, Bits = bits });
          } else if (type == typeof(uint)) {
            uint value = set == ValueSet.Zero       ? 0
                         : set == ValueSet.Ordinary ? 0x1000u + (uint)i * 0x11u
                                                    : ExtremeIntegers[i % 4];
            arguments[i] = value;
            expected.Add(new Expected { Kind = Recorder.U32, Bits = value });
          } else if (type == typeof(double)) {
            ulong bits = set == ValueSet.Zero ? 0
                         : set == ValueSet.Ordinary
                             ? (ulong)BitConverter.DoubleToInt64Bits(50000.0 + 0.25 * i)
                             : ExtremeDoubles[i % 4];
            arguments[i] = BitConverter.Int64BitsToDouble((long)bits);
            expected.Add(new Expected { Kind = Recorder.F64, Bits = bits });
          } else {
            Harness.Fail("parameter " + i + " has a type no case covers: " + type);
            return null;
          }
        }
        // A parameter export inserts its control identifier after the handle.
        if (export.Control.HasValue)
          expected.Insert(1, new Expected { Kind = Recorder.U32, Bits = export.Control.Value });
      return arguments;
    }

    /// <summary>Calls <paramref name="method"/> with arguments sampled from
    /// its parameter types and checks the one call that reached the SDK.</summary>
    static void CheckCall(Export export, MethodInfo method, ValueSet set)
    {
      ParameterInfo[] parameters = method.GetParameters();
      Harness.Equal(parameters.Length, export.Directions.Length, "parameter count");
      var expected = new List<Expected>();
      var pins = new List<GCHandle>();
      try {
        object[] arguments = Arguments(export, parameters, set, expected, pins);
        if (arguments == null)
          return;

        ulong result = SampleResult(method.ReturnType, set);
        Recorder.Reset();
        Recorder.SetResultBits(result);
        object returned = method.Invoke(null, arguments);

        Harness.Equal(Recorder.CallCount(), 1u, "SDK calls");
        uint argCount;
        Harness.Equal(Recorder.Op(0, out argCount), export.SdkOp, "SDK operation");
        Harness.Equal(argCount, (uint)expected.Count, "arguments reaching the SDK");
        for (int i = 0; i < expected.Count && i < argCount; ++i) {
          uint kind;
          ulong bits;
          Harness.Expect(Recorder.Arg(0, (uint)i, out kind, out bits), "argument " + i + " recorded");
          Harness.Equal(kind, expected[i].Kind, "argument " + i + "'s kind");
          if (expected[i].AnyNonNull)
            Harness.Expect(bits != 0, "argument " + i + " (an out parameter) is a null pointer");
          else
            Harness.Equal(bits.ToString("x16"), expected[i].Bits.ToString("x16"), "argument " + i);
        }
        ulong resultMask = method.ReturnType == typeof(uint) ? 0xffffffffUL : ulong.MaxValue;
        Harness.Equal(BitsOf(returned).ToString("x16"), (result & resultMask).ToString("x16"),
                      "result");
      } finally {
        foreach (GCHandle pin in pins)
          pin.Free();
      }
    }

    /// <summary>The export through Calls: one SDK call, and its result as its
    /// kind says: a status thrown unless 0, anything else returned as it came.</summary>
    static void CheckResultKind(Export export, MethodInfo raw, MethodInfo call, ValueSet set)
    {
      Type returned;
      Harness.Expect(ResultTypes.TryGetValue(export.ResultKind, out returned),
                     "a known result kind: " + export.ResultKind);
      Harness.Equal(call.ReturnType, returned, "Calls." + export.Name + "'s result type");
      var pins = new List<GCHandle>();
      try {
        object[] arguments = Arguments(export, call.GetParameters(), set, new List<Expected>(), pins);
        if (arguments == null)
          return;
        ulong result = SampleResult(raw.ReturnType, set);
        Recorder.Reset();
        Recorder.SetResultBits(result);
        object value = null;
        MorvaxException thrown = null;
        try {
          value = call.Invoke(null, arguments);
        } catch (TargetInvocationException error) {
          thrown = error.InnerException as MorvaxException;
          if (thrown == null)
            throw;
        }
        Harness.Equal(Recorder.CallCount(), 1u, "SDK calls");
        if (export.ResultKind == "status") {
          if (result == 0) {
            Harness.Expect(thrown == null, "status 0 threw " + thrown);
          } else if (thrown == null) {
            Harness.Fail("status " + result + " did not throw");
          } else {
            Harness.Equal(thrown.Export, export.Name, "the exception's export");
            Harness.Equal(thrown.Status, (uint?)result, "the exception's status");
          }
        } else {
          Harness.Expect(thrown == null, "a " + export.ResultKind + " threw " + thrown);
          if (thrown == null) {
            ulong mask = raw.ReturnType == typeof(uint) ? 0xffffffffUL : ulong.MaxValue;
            Harness.Equal(BitsOf(value).ToString("x16"), (result & mask).ToString("x16"),
                          "the " + export.ResultKind + " returned");
          }
        }
      } finally {
        foreach (GCHandle pin in pins)
          pin.Free();
      }
    }

    static readonly Dictionary<string, Type> ResultTypes = new Dictionary<string, Type> {
      { "status", typeof(void) }, { "count", typeof(uint) }, { "handle", typeof(IntPtr) },
      { "value", typeof(double) },
    };

    static IEnumerable<KeyValuePair<string, Action>> Checks()
    {
      MethodInfo[] declared = typeof(NativeMethods).GetMethods(BindingFlags.Public | BindingFlags.Static)
                                  .Where(m => (m.Attributes & MethodAttributes.PinvokeImpl) != 0)
                                  .ToArray();
      yield return new KeyValuePair<string, Action>("declarations are the table's exports", () => {
        Harness.Equal(ExportTable.Exports.Length, ExportTable.ContractExports, "exports in the table");
        var names = declared.Select(m => m.Name).Distinct().OrderBy(n => n, StringComparer.Ordinal);
        var table = ExportTable.Exports.Select(e => e.Name).OrderBy(n => n, StringComparer.Ordinal);
        Harness.Equal(string.Join(" ", names), string.Join(" ", table), "declared exports");
        foreach (MethodInfo method in declared) {
          var import = (DllImportAttribute)method.GetCustomAttributes(typeof(DllImportAttribute), false)[0];
          Harness.Equal(import.EntryPoint, method.Name, method.Name + "'s entry point");
          Harness.Equal(import.Value, "morvax_wrapper", method.Name + "'s library");
        }
      });
      foreach (Export export in ExportTable.Exports) {
        foreach (MethodInfo method in declared.Where(m => m.Name == export.Name)) {
          string overload = method.GetParameters().Any(p => p.ParameterType == typeof(IntPtr) &&
                                                            p.Position > 0)
                                ? " (IntPtr frame)"
                                : "";
          foreach (ValueSet set in Enum.GetValues(typeof(ValueSet)))
            yield return new KeyValuePair<string, Action>(
                export.Name + overload + " " + set, () => CheckCall(export, method, set));
        }
      }
      MethodInfo[] calls = typeof(Calls).GetMethods(BindingFlags.Public | BindingFlags.Static);
      yield return new KeyValuePair<string, Action>("Calls has each export", () => {
        var names = calls.Select(m => m.Name).Distinct().OrderBy(n => n, StringComparer.Ordinal);
        var table = ExportTable.Exports.Select(e => e.Name).OrderBy(n => n, StringComparer.Ordinal);
        Harness.Equal(string.Join(" ", names), string.Join(" ", table), "exports in Calls");
      });
      foreach (Export export in ExportTable.Exports) {
        foreach (MethodInfo raw in declared.Where(m => m.Name == export.Name)) {
          Type[] types = raw.GetParameters().Select(p => p.ParameterType).ToArray();
          MethodInfo call = typeof(Calls).GetMethod(export.Name, types);
          string overload = types.Skip(1).Contains(typeof(IntPtr)) ? " (IntPtr frame)" : "";
          foreach (ValueSet set in Enum.GetValues(typeof(ValueSet)))
            yield return new KeyValuePair<string, Action>(
                "Calls." + export.Name + overload + " " + set, () => {
                  if (call == null)
                    Harness.Fail("no Calls." + export.Name + " with the declaration's parameters");
                  else
                    CheckResultKind(export, raw, call, set);
                });
        }
      }
      // The managed layer, on the same double: a failing status becomes an
      // exception naming the export and carrying the status.
      yield return new KeyValuePair<string, Action>("managed layer: status to exception", () => {
        Recorder.Reset();
        Recorder.SetResultBits(0xfffffffful);
        try {
          new Sdk();
          Harness.Fail("no exception for status 0xFFFFFFFF");
        } catch (MorvaxException error) {
          Harness.Equal(error.Export, "C_InitMORVAXResource", "export");
          Harness.Equal(error.Status, (uint?)0xffffffffu, "status");
        }
      });
    }

    static int Main(string[] arguments)
    {
      // The assembly carries the project's version (the first argument).
      var version = typeof(NativeMethods).Assembly.GetName().Version;
      var check = new KeyValuePair<string, Action>("assembly version", () => Harness.Equal(
          version.ToString(), arguments[1] + ".0", "Morvax.Wrapper's version"));
      return Harness.Run(new[] { check }.Concat(Checks()));
    }
  }
}
